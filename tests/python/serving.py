"""A stand-in for the model side of a serving process: runs each plan the way the server would,
feeding one generated token per operation and completing every page copy at once."""

from dataclasses import dataclass, field

import vantrel_scheduler_ext as v


@dataclass
class Totals:
    steps: int = 0
    prefill_ops: int = 0
    decode_ops: int = 0
    written_back: int = 0
    loaded_back: int = 0
    write_back_ops: list = field(default_factory=list)
    load_back_ops: list = field(default_factory=list)
    finished: list = field(default_factory=list)


def event_of(*events) -> v.ExecutionEvent:
    execution = v.ExecutionEvent()
    for event in events:
        execution.add_event(event)
    return execution


def extend(request_id: str, tokens=(), candidates=()) -> v.ForwardEvent.ExtendResult:
    result = v.ForwardEvent.ExtendResult()
    result.request_id = request_id
    result.tokens = list(tokens)
    result.spec_candidate_ids = list(candidates)
    return result


def forward_event(cls, request_id: str):
    event = cls()
    event.request_id = request_id
    return event


def final_chunks(batch: v.Forward.Batch) -> list[bool]:
    """Per prefill operation: whether the chunk reaches the end of the prefill."""
    return [start + length == target for start, length, target in
            zip(batch.extend_prefix_lens, batch.input_lengths, batch.prefill_lengths)]


class ModelStandIn:
    """Drives one scheduler; `outputs` says how many tokens each request generates."""

    def __init__(self, scheduler: v.Scheduler, complete_transfers: bool = True):
        self.scheduler = scheduler
        self.complete_transfers = complete_transfers
        self.outputs: dict[str, int] = {}
        self.generated: dict[str, int] = {}
        self.totals = Totals()

    def submit(self, specs, outputs=None) -> None:
        self.scheduler.submit_requests(specs)
        for s in specs:
            self.outputs[s.request_id] = s.max_new_tokens if outputs is None else \
                outputs[s.request_id]
            self.generated[s.request_id] = 0

    def next_token(self, request_id: str) -> int:
        return 1000 + self.generated[request_id]

    def run_cache_batches(self, plan: v.ExecutionPlan, execution: v.ExecutionEvent) -> None:
        for batch in plan.cache:
            loads = isinstance(batch, v.Cache.LoadBackOp)
            for op_id, pages in zip(batch.op_ids, batch.dst_pages):
                if loads:
                    self.totals.loaded_back += len(pages)
                    self.totals.load_back_ops.append(op_id)
                    if self.complete_transfers:
                        execution.add_event(v.Cache.LoadBackDoneEvent(op_id, True))
                else:
                    self.totals.written_back += len(pages)
                    self.totals.write_back_ops.append(op_id)
                    if self.complete_transfers:
                        done = v.Cache.WriteBackDoneEvent()
                        done.op_id = op_id
                        execution.add_event(done)

    def run_forward(self, batch: v.Forward.Batch, execution: v.ExecutionEvent) -> None:
        finals = final_chunks(batch)
        self.totals.prefill_ops += len(finals)
        self.totals.decode_ops += len(batch.request_ids) - len(finals)
        for i, request_id in enumerate(batch.request_ids):
            produces = finals[i] if i < len(finals) else True
            tokens = [self.next_token(request_id)] if produces else []
            execution.add_event(extend(request_id, tokens))
            self.generated[request_id] += len(tokens)
            if produces and self.generated[request_id] >= self.outputs[request_id]:
                execution.add_event(forward_event(v.ForwardEvent.Finish, request_id))
                self.totals.finished.append(request_id)

    def step(self) -> v.ExecutionPlan:
        plan = self.scheduler.next_execution_plan()
        execution = v.ExecutionEvent()
        self.run_cache_batches(plan, execution)
        for batch in plan.forward:
            self.run_forward(batch, execution)
        self.scheduler.advance(execution)
        self.totals.steps += 1
        return plan

    def busy(self) -> bool:
        s = self.scheduler
        return s.waiting_size() + s.prefilling_size() + s.decoding_size() > 0

    def run(self, max_steps: int = 1000) -> list:
        plans = []
        while self.busy():
            assert len(plans) < max_steps, "requests did not finish"
            plans.append(self.step())
        plans.append(self.step())  # removes the last finished requests, ships their stores
        return plans
