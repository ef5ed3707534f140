"""A seeded random serving run: whatever the callers' finishes, aborts and retractions, every
page comes back once all requests are gone and the cache is cleared."""

import random

import pytest

import vantrel_scheduler_ext as v
from conftest import full_group, make_config, spec
from serving import ModelStandIn, final_chunks, forward_event

GROUPS = ("full", "swa")


def random_config() -> v.SchedulerConfig:
    window = full_group("swa", retention=v.CacheRetention.SlidingWindow,
                        sliding_window_tokens=64)
    return make_config(device_pages=41, host_pages=65, max_tokens=128, batch=6,
                       groups=[full_group("full"), window], enable_kv_cache_events=True)


def pool_state(scheduler: v.Scheduler) -> tuple:
    return (tuple(scheduler.cache_group_available_pages(g) for g in GROUPS),
            scheduler.available_lcm_blocks(), scheduler.empty_lcm_blocks())


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_random_run_gives_every_page_back(seed):
    rng = random.Random(seed)
    scheduler = v.Scheduler(random_config())
    initial = pool_state(scheduler)
    model = ModelStandIn(scheduler)
    prefixes = [[rng.randrange(30000) for _ in range(rng.randrange(16, 97))] for _ in range(4)]
    submitted = []
    actions = {"finish": 0, "abort": 0, "retract": 0}
    for step in range(400):
        if step < 300 and rng.random() < 0.3:
            request_id = f"r{len(submitted)}"
            prompt = rng.choice(prefixes) + [rng.randrange(30000)
                                             for _ in range(rng.randrange(1, 60))]
            # max_new_tokens 0 sets no limit, which leaves the request open to retraction.
            limit = rng.choice([0, 0, 48])
            model.submit([spec(request_id, prompt, limit)],
                         outputs={request_id: rng.randrange(1, 48)})
            submitted.append(request_id)
        plan = scheduler.next_execution_plan()
        execution = v.ExecutionEvent()
        model.run_cache_batches(plan, execution)
        (batch,) = plan.forward
        model.run_forward(batch, execution)
        # Requests whose operation brought a token: in PrefillDone or Decoding now.
        finals = final_chunks(batch)
        producing = [r for i, r in enumerate(batch.request_ids) if i >= len(finals) or finals[i]]
        for request_id in producing:
            roll = rng.random()
            if roll < 0.03:
                execution.add_event(forward_event(v.ForwardEvent.Finish, request_id))
                actions["finish"] += 1
            elif roll < 0.06:
                execution.add_event(forward_event(v.ForwardEvent.Retract, request_id))
                actions["retract"] += 1
        if submitted and rng.random() < 0.04:
            execution.add_event(forward_event(v.ForwardEvent.Abort, rng.choice(submitted)))
            actions["abort"] += 1
        scheduler.advance(execution)
    model.run(max_steps=3000)
    assert all(count > 0 for count in actions.values()), actions
    assert all(scheduler.request_token_size(r) == -1 for r in submitted)
    assert scheduler.active_lcm_blocks() == 0 and scheduler.pd_transfer_size() == 0
    assert scheduler.clear_cache() is True
    assert pool_state(scheduler) == initial
    # Every announced prefix page has been withdrawn again.
    kinds = [e.kind for e in scheduler.drain_kv_events()]
    assert kinds.count("BlockStored") == kinds.count("BlockRemoved") > 0
