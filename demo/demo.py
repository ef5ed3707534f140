"""Replays a request trace through a Fused scheduler with the host tier on, standing in for the
model: one token per operation, each request finished after its output length, every page copy
completed at once. Prints how much of the prompts the prefix cache served against what an
unbounded cache would have served, the pages moved between the tiers, the retractions and the
planning time per step.

    python demo/demo.py [--trace conversation_trace.jsonl.gz] [--requests 400]
"""

import argparse
import gzip
import json
import os
import random
import statistics
import sys
import time
from dataclasses import dataclass

# Info-level messages (one per retraction) would drown the progress lines.
os.environ.setdefault("SPDLOG_LEVEL", "warn")

import vantrel_scheduler_ext as v  # noqa: E402

TRACE_BLOCK = 512  # tokens per trace hash id
PREFIX_PAGE = 64


@dataclass
class TraceRequest:
    arrival_ms: int
    prompt: list[int]
    hash_ids: list[int]
    output: int


def prompt_tokens(hash_ids: list[int], length: int) -> list[int]:
    # Equal trace ids stand for equal content, so a block's tokens follow from its id.
    return [(hash_ids[i // TRACE_BLOCK] * 7919 + i % TRACE_BLOCK) % 32000 for i in range(length)]


def read_trace(path: str, count: int, max_prompt: int, max_output: int) -> list[TraceRequest]:
    opener = gzip.open if path.endswith(".gz") else open
    requests = []
    with opener(path, "rt") as lines:
        for line in lines:
            if len(requests) == count:
                break
            row = json.loads(line)
            length = min(row["input_length"], max_prompt)
            ids = row["hash_ids"][: -(-length // TRACE_BLOCK)]
            requests.append(TraceRequest(row["timestamp"], prompt_tokens(ids, length), ids,
                                         max(1, min(row["output_length"], max_output))))
    return requests


def synthetic_trace(count: int, max_output: int) -> list[TraceRequest]:
    """Conversations whose turns extend the previous turn's prompt."""
    rng = random.Random(42)
    conversations: list[list[int]] = [[] for _ in range(24)]
    next_id = 0
    requests = []
    for n in range(count):
        ids = conversations[rng.randrange(len(conversations))]
        for _ in range(rng.randint(1, 3)):
            ids.append(next_id)
            next_id += 1
        if len(ids) > 16:
            ids[:] = [next_id]
            next_id += 1
        length = len(ids) * TRACE_BLOCK - rng.randrange(TRACE_BLOCK)
        requests.append(TraceRequest(n * 300, prompt_tokens(ids, length), list(ids),
                                     rng.randint(1, max_output)))
    return requests


def ideal_hit_tokens(requests: list[TraceRequest]) -> int:
    """Prompt tokens an unbounded prefix cache would serve, in whole prefix pages; the page that
    holds a prompt's last token is never cached."""
    seen: set[int] = set()
    total = 0
    for r in requests:
        blocks = 0
        while blocks < len(r.hash_ids) and r.hash_ids[blocks] in seen:
            blocks += 1
        cacheable = (len(r.prompt) - 1) // PREFIX_PAGE * PREFIX_PAGE
        total += min(blocks * TRACE_BLOCK, cacheable)
        seen.update(r.hash_ids)
    return total


PAGE = 16  # tokens per page of both groups
PACKING = 4  # pages per LCM block: an LCM block holds 64 tokens of one group
WINDOW = 1024
HOST_BLOCKS = 16384


def make_scheduler(device_blocks: int, host_blocks: int = HOST_BLOCKS) -> v.Scheduler:
    config = v.SchedulerConfig()
    config.prefix_granularity = PREFIX_PAGE
    config.max_scheduled_tokens = 8192
    config.max_batch_size = 64
    config.num_device_pages = 1 + device_blocks
    config.num_host_pages = 1 + host_blocks
    full = v.CacheGroupConfig("full", PAGE, 1, cache_blocks_per_lcm_block=PACKING)
    window = v.CacheGroupConfig("swa", PAGE, 1, v.CacheRetention.SlidingWindow, WINDOW,
                                cache_blocks_per_lcm_block=PACKING)
    config.cache_groups = [full, window]
    return v.Scheduler(config)


def describe_configuration(device_blocks: int, host_blocks: int = HOST_BLOCKS) -> str:
    block = PAGE * PACKING
    return (f"Configuration: device tier {device_blocks * block:,} tokens ({device_blocks:,} LCM "
            f"blocks of {block} tokens), host tier {host_blocks * block:,} tokens "
            f"({host_blocks:,} blocks), shared by two cache groups of {PAGE}-token pages: full "
            f"attention and a {WINDOW:,}-token sliding window; prefixes cached in pages of "
            f"{PREFIX_PAGE} tokens")


@dataclass
class Stats:
    hit_tokens: int = 0
    written_back: int = 0
    loaded_back: int = 0
    retractions: int = 0
    finished: int = 0


class Replay:
    def __init__(self, scheduler: v.Scheduler, requests: list[TraceRequest], step_ms: int,
                 id_prefix: str = "req"):
        self.scheduler = scheduler
        self.pending = list(reversed(requests))
        self.outputs: dict[str, int] = {}
        self.generated: dict[str, int] = {}
        # Tokens computed and request-pool slot per request, to tell a readmission after a
        # retraction: the request prefills again, or comes back in another slot.
        self.computed: dict[str, int] = {}
        self.slots: dict[str, int] = {}
        self.stats = Stats()
        self.plan_seconds: list[float] = []
        self.plan_requests: list[int] = []
        # Per step: pages the plan writes back, prompt tokens its prefill chunks feed, seconds
        # in advance.
        self.step_stores: list[int] = []
        self.step_prefill_tokens: list[int] = []
        self.advance_seconds: list[float] = []
        self.id_prefix = id_prefix
        self.clock_ms = 0
        self.step_ms = step_ms
        self.total = len(requests)

    def running(self) -> int:
        s = self.scheduler
        return s.waiting_size() + s.prefilling_size() + s.decoding_size()

    def submit_arrivals(self) -> None:
        if not self.running() and self.pending:
            self.clock_ms = max(self.clock_ms, self.pending[-1].arrival_ms)
        specs = []
        while self.pending and self.pending[-1].arrival_ms <= self.clock_ms:
            r = self.pending.pop()
            request = v.RequestSpec()
            request.request_id = f"{self.id_prefix}{self.total - len(self.pending) - 1}"
            request.tokens = r.prompt
            # No limit: the stand-in ends each request at its trace output length, and
            # only requests without a small limit may be retracted for capacity.
            request.max_new_tokens = 0
            specs.append(request)
            self.outputs[request.request_id] = r.output
            self.generated[request.request_id] = 0
        self.scheduler.submit_requests(specs)

    def copy_pages(self, plan: v.ExecutionPlan, execution: v.ExecutionEvent) -> None:
        self.step_stores.append(0)
        for batch in plan.cache:
            pages = sum(len(p) for p in batch.src_pages)
            if isinstance(batch, v.Cache.LoadBackOp):
                self.stats.loaded_back += pages
                for op_id in batch.op_ids:
                    execution.add_event(v.Cache.LoadBackDoneEvent(op_id, True))
            else:
                self.stats.written_back += pages
                self.step_stores[-1] += pages
                for op_id in batch.op_ids:
                    done = v.Cache.WriteBackDoneEvent()
                    done.op_id = op_id
                    execution.add_event(done)

    def run_forward(self, batch: v.Forward.Batch, execution: v.ExecutionEvent) -> None:
        prefills = batch.num_extends()
        starts, lengths, targets = (batch.extend_prefix_lens, batch.input_lengths,
                                    batch.prefill_lengths)
        for i, (request_id, slot) in enumerate(zip(batch.request_ids,
                                                    batch.request_pool_indices)):
            produces = True
            seen = request_id in self.slots
            if seen and (self.slots[request_id] != slot or (i < prefills and (
                    starts[i] < self.computed[request_id] or self.generated[request_id]))):
                self.stats.retractions += 1
            self.slots[request_id] = slot
            if i < prefills:
                if not seen:
                    self.stats.hit_tokens += starts[i]
                self.computed[request_id] = starts[i] + lengths[i]
                produces = starts[i] + lengths[i] == targets[i]
            else:
                self.computed[request_id] += 1
            result = v.ForwardEvent.ExtendResult()
            result.request_id = request_id
            if produces:
                result.tokens = [7]
                self.generated[request_id] += 1
            execution.add_event(result)
            if produces and self.generated[request_id] == self.outputs[request_id]:
                finish = v.ForwardEvent.Finish()
                finish.request_id = request_id
                execution.add_event(finish)
                self.stats.finished += 1

    def step(self) -> None:
        self.submit_arrivals()
        start = time.perf_counter()
        plan = self.scheduler.next_execution_plan()
        self.plan_seconds.append(time.perf_counter() - start)
        execution = v.ExecutionEvent()
        # Page copies first: the forward batch reads what the load-backs bring.
        self.copy_pages(plan, execution)
        self.step_prefill_tokens.append(sum(sum(batch.input_lengths[:batch.num_extends()])
                                            for batch in plan.forward))
        for batch in plan.forward:
            self.plan_requests.append(len(batch.request_ids))
            self.run_forward(batch, execution)
        start = time.perf_counter()
        self.scheduler.advance(execution)
        self.advance_seconds.append(time.perf_counter() - start)
        self.clock_ms += self.step_ms

    def report_progress(self) -> None:
        s = self.scheduler
        print(f"  step {len(self.plan_seconds):6d}: {self.stats.finished:4d}/{self.total} "
              f"finished, {s.decoding_size():3d} decoding, {s.prefilling_size():3d} prefilling, "
              f"{s.waiting_size():4d} waiting", flush=True)

    def run(self, quiet: bool = False) -> None:
        last_report = time.perf_counter()
        while self.pending or self.running():
            self.step()
            if not quiet and time.perf_counter() - last_report > 2:
                last_report = time.perf_counter()
                self.report_progress()
        self.step()  # ships the last finished requests' stores
        if not quiet:
            self.report_progress()


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def filler_requests(pages: int, prompt: int, step_ms: int) -> list[TraceRequest]:
    """Prompts of one output token, enough to write back `pages` pages, that share no prefix page
    with each other or with a trace's prompts (their tokens lie above the trace's), arriving two
    steps apart so that few wait."""
    per_request = prompt // PAGE + WINDOW // PAGE  # full-attention pages and a window's worth
    return [TraceRequest(2 * step_ms * k, [32000 + (k * 9973 + i) % 32000 for i in range(prompt)],
                         [], 1) for k in range(-(-pages // per_request))]


def fill_host_tier(scheduler: v.Scheduler, host_blocks: int, prompt: int, step_ms: int) -> int:
    """Replays filler prompts until more pages were written back than the host tier holds;
    returns the pages written back."""
    target = host_blocks * PACKING
    written = 0
    while written <= target:
        filler = Replay(scheduler, filler_requests(target - written + 1, prompt, step_ms), step_ms,
                        id_prefix=f"fill{written}-")
        filler.run(quiet=True)
        if not filler.stats.written_back:
            break
        written += filler.stats.written_back
    return written


def report_planning_time(replay: Replay) -> None:
    """Planning time per step, then apart for the steps that plan decodes only and for those
    that plan prefill chunks. A step's time grows with what it plans, so each kind also gets its
    time per unit of work over all of its steps: per decode, per 1,000 prompt tokens fed."""
    steps = [t * 1e6 for t in replay.plan_seconds]
    print(f"Planning time per step: median {statistics.median(steps):.0f} us, p99 "
          f"{percentile(steps, 0.99):.0f} us, over {len(steps):,} steps")
    decoding = [i for i, n in enumerate(replay.plan_requests)
                if n and not replay.step_prefill_tokens[i]]
    prefilling = [i for i, tokens in enumerate(replay.step_prefill_tokens) if tokens]
    for label, chosen, work, unit in (
            ("decode-only steps", decoding, replay.plan_requests, "per decode"),
            ("steps with prefill chunks", prefilling,
             [t / 1000 for t in replay.step_prefill_tokens], "per 1,000 prompt tokens fed")):
        if chosen:
            times = [steps[i] for i in chosen]
            print(f"  {label}: {len(chosen):,}, median {statistics.median(times):.0f} us, p99 "
                  f"{percentile(times, 0.99):.0f} us; "
                  f"{sum(times) / sum(work[i] for i in chosen):.2f} us {unit}")


def report_store_steps(replay: Replay, threshold: int) -> None:
    """Planning time of the steps whose plan writes back `threshold` pages or more."""
    for label, decode_only in (("all", False), ("decode-only", True)):
        chosen = [i for i, pages in enumerate(replay.step_stores)
                  if pages >= threshold and not (decode_only and replay.step_prefill_tokens[i])]
        if not chosen:
            print(f"Steps that store {threshold} pages or more ({label}): none")
            continue
        plan = [replay.plan_seconds[i] * 1e6 for i in chosen]
        advance = [replay.advance_seconds[i] * 1e6 for i in chosen]
        print(f"Steps that store {threshold} pages or more ({label}): {len(chosen)}, planning "
              f"median {statistics.median(plan):.0f} us, p90 {percentile(plan, 0.9):.0f} us; "
              f"advance median {statistics.median(advance):.0f} us")


def main() -> int:
    summary = __doc__.split("\n\n")[0].replace("\n", " ")
    parser = argparse.ArgumentParser(description=summary)
    parser.add_argument("--trace", help="JSON-lines trace, optionally gzip-compressed")
    parser.add_argument("--requests", type=int, default=400)
    parser.add_argument("--max-prompt", type=int, default=8192)
    parser.add_argument("--max-output", type=int, default=256)
    parser.add_argument("--device-blocks", type=int, default=1536,
                        help="device tier size in LCM blocks of 64 tokens")
    parser.add_argument("--step-ms", type=int, default=20,
                        help="trace time one step stands for")
    parser.add_argument("--host-blocks", type=int, default=HOST_BLOCKS,
                        help="host tier size in LCM blocks of 64 tokens")
    parser.add_argument("--fill-host", action="store_true",
                        help="write the host tier full with unrelated prompts before the replay")
    parser.add_argument("--report-store-steps", type=int, metavar="PAGES",
                        help="also report the planning time of steps that write back PAGES "
                        "pages or more")
    args = parser.parse_args()

    if args.trace and not os.path.isfile(args.trace):
        parser.error(f"--trace {args.trace}: no such file")
    if args.trace:
        requests = read_trace(args.trace, args.requests, args.max_prompt, args.max_output)
        print(f"Trace: {os.path.normpath(args.trace)}, first {len(requests)} requests "
              f"(prompts cut to {args.max_prompt} tokens, outputs to {args.max_output})")
    else:
        requests = synthetic_trace(args.requests, args.max_output)
        print(f"No trace given: replaying {len(requests)} synthetic requests of conversations "
              "that share prefixes")
    print(describe_configuration(args.device_blocks, args.host_blocks))

    scheduler = make_scheduler(args.device_blocks, args.host_blocks)
    if args.fill_host:
        written = fill_host_tier(scheduler, args.host_blocks, args.max_prompt, args.step_ms)
        print(f"Host tier filled first: {written:,} pages written back")
    replay = Replay(scheduler, requests, args.step_ms)
    started = time.perf_counter()
    replay.run()
    elapsed = time.perf_counter() - started

    prompt_tokens_total = sum(len(r.prompt) for r in requests)
    ideal = ideal_hit_tokens(requests)
    stats = replay.stats
    print(f"Replayed {len(requests)} requests in {len(replay.plan_seconds)} steps, "
          f"{elapsed:.1f} s")
    print(f"Prefix-cache hit rate: {stats.hit_tokens / prompt_tokens_total:.1%} of prompt tokens "
          f"(ideal for the same requests: {ideal / prompt_tokens_total:.1%}, an unbounded cache "
          "serving them one at a time)")
    print("  below the ideal: the sliding-window group keeps only each request's last "
          f"{WINDOW:,} tokens, so a prefix is reused only up to where an earlier request's window "
          "was kept, and both tiers are bounded and evict the least recently used pages")
    print(f"Pages written back to the host tier: {stats.written_back:,}, loaded back: "
          f"{stats.loaded_back:,} (pages of {PAGE} tokens, summed over both groups)")
    print(f"Retractions: {stats.retractions}")
    report_planning_time(replay)
    if args.report_store_steps is not None:
        report_store_steps(replay, args.report_store_steps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
