"""What the docstrings tell a user, checked against what the scheduler does: each case names the
documented object, a phrase of its docstring, and a check of what the phrase claims."""

import pytest

import vantrel_scheduler_ext as v
from conftest import full_group, make_config, raises_text, spec
from serving import event_of, extend, forward_event

Role = v.SchedulerConfig.Role
PD_GROUP = dict(transfer_policy=v.CacheTransferPolicy.FullSuffix)

CLAIMS = []


def claim(owner, phrase: str):
    """Registers the decorated check of what `phrase`, in the docstring of `owner`, claims."""
    def register(check):
        CLAIMS.append(pytest.param(owner, phrase, check, id=check.__name__))
        return check
    return register


def first_plan(scheduler: v.Scheduler, *specs: v.RequestSpec) -> v.Forward.Batch:
    scheduler.submit_requests(list(specs))
    return scheduler.next_execution_plan().forward[0]


def decoding(scheduler: v.Scheduler, request_id: str, prompt=range(20), **fields) -> None:
    """Submits a request and answers its only prefill chunk, so that it decodes next."""
    first_plan(scheduler, spec(request_id, prompt, **fields))
    scheduler.advance(event_of(extend(request_id, [1])))


def bootstrapped(role, request_ids, **config) -> v.Scheduler:
    scheduler = v.Scheduler(make_config(role=role, groups=[full_group(**PD_GROUP)], **config))
    scheduler.submit_requests([spec(r, range(40)) for r in request_ids])
    scheduler.advance(event_of(*(v.PD.BootstrappedEvent(r) for r in request_ids)))
    return scheduler


@claim(v.Forward.Batch.request_pool_indices, "1 to max_batch_size (-1 when the request holds "
       "none): 0 is never handed out, so a table indexed by slot needs max_batch_size + 1 rows")
def slots_run_from_one_to_the_batch_size():
    batch = first_plan(v.Scheduler(make_config(batch=3)), *(spec(r, range(20)) for r in "abc"))
    assert batch.request_pool_indices == [1, 2, 3]


@claim(v.Scheduler.prefix_hashes_for_tokens, "with prefix_granularity 16, 16 tokens give none, "
       "17 to 32 one, 33 two")
def the_page_holding_the_last_token_is_never_hashed():
    scheduler = v.Scheduler(make_config(granularity=16))
    counts = [len(scheduler.prefix_hashes_for_tokens(range(n))) for n in (16, 17, 32, 33, 48)]
    assert counts == [0, 1, 1, 2, 2]


@claim(v.Scheduler.register_storage_keys, "With enable_l3_storage off it does nothing else, "
       "checking no key; with it on, RuntimeError for a group id that no group has")
def an_unknown_group_is_refused_only_with_outside_storage():
    v.Scheduler(make_config(host_pages=17)).register_storage_keys([7], ["a" * 64], [0])
    with pytest.raises(RuntimeError, match="^storage key group id out of range"):
        v.Scheduler(make_config(host_pages=17, enable_l3_storage=True)).register_storage_keys(
            [7], ["a" * 64], [0])


@claim(v.Scheduler.register_storage_keys, "bounded by the host tier's pages; the oldest keys go "
       "first")
def storage_keys_are_bounded_by_the_host_pages():
    # Two host LCM blocks of one page each: the second registration's two keys push out the
    # first registration's oldest, so it is no longer a hit and only the newer one loads.
    scheduler = v.Scheduler(make_config(host_pages=3, enable_l3_storage=True))
    old, new = (scheduler.prefix_hashes_for_tokens(range(k * 100, k * 100 + 17)) for k in (1, 2))
    for hashes in (old, new + scheduler.prefix_hashes_for_tokens(range(300, 317))):
        scheduler.register_storage_keys(*scheduler.expand_prefix_keys(hashes))
    batch = first_plan(scheduler, spec("old", range(100, 117)), spec("new", range(200, 217)))
    assert batch.extend_prefix_lens == [0, 16]


@claim(v.ExecutionPlan, "The plan is idle when `cache` is empty, no batch of `forward` has "
       "request_ids, and remote_decode and remote_prefill are None")
def a_plan_with_only_a_remote_batch_is_not_idle():
    plan = bootstrapped(Role.D, ["x"]).next_execution_plan()
    assert not plan.cache and not plan.forward[0].request_ids
    assert plan.remote_prefill.request_ids == ["x"]


@claim(v.Scheduler.clear_l1_cache, "Returns False and changes nothing while a request holds "
       "pages for a prefill/decode transfer")
def clearing_waits_for_prefill_decode_transfers():
    decode = bootstrapped(Role.D, ["x"])
    decode.next_execution_plan()
    assert decode.pd_transfer_pinned("x")
    assert (decode.clear_l1_cache(), decode.clear_cache(), decode.can_clear_cache()) == \
        (False, False, False)


@claim(v.SchedulerConfig.max_scheduled_tokens, "add up to at most this (in role D its decodes "
       "are not counted)")
def a_decode_worker_runs_every_decode_whatever_the_budget():
    decode = bootstrapped(Role.D, list("abcdef"), max_tokens=4)
    for _ in range(7):
        plan = decode.next_execution_plan()
        remote = plan.remote_prefill.request_ids if plan.remote_prefill else []
        decode.advance(event_of(*(v.PD.RemotePrefillDoneEvent(r, 5) for r in remote),
                                *(extend(r, [6]) for r in plan.forward[0].request_ids)))
    assert plan.forward[0].input_lengths == [1] * 6


@claim(v.Scheduler.max_single_request_tokens, "in role P its prompt alone")
def a_prefill_worker_counts_the_prompt_alone():
    for role in (Role.P, Role.D, Role.Fused):
        scheduler = v.Scheduler(make_config(role=role, groups=[full_group(**PD_GROUP)]))
        specs = [spec("a", range(scheduler.max_single_request_tokens()), 5)]
        if role is Role.P:
            scheduler.submit_requests(specs)
        else:
            with raises_text(ValueError, "Scheduler: request token limit exceeds cache capacity"):
                scheduler.submit_requests(specs)


@claim(v.PD.SucceededEvent, "advance raises RuntimeError until the result of its last prefill "
       "chunk, with the first token, has been reported")
def success_waits_for_the_first_token():
    prefill = bootstrapped(Role.P, ["x"])
    prefill.next_execution_plan()
    with raises_text(RuntimeError, "PD SucceededEvent received in state PrefillAwaitingResult"):
        prefill.advance(event_of(v.PD.SucceededEvent("x")))
    prefill.advance(event_of(extend("x", [9]), v.PD.SucceededEvent("x")))
    assert prefill.prefilling_size() == 0 and prefill.pd_transfer_size() == 0


@claim(v.ForwardEvent.UpdateReserveNumTokens.reserve_num_tokens_in_next_schedule_event,
       "advance raises ValueError for a negative value, whatever the request's state")
def a_negative_reserve_is_refused_in_every_state():
    scheduler = v.Scheduler(make_config())
    scheduler.submit_requests([spec("w", range(5))])
    decoding(scheduler, "d")
    scheduler.advance(event_of(forward_event(v.ForwardEvent.Abort, "gone")))
    for request_id in ("w", "d"):
        update = v.ForwardEvent.UpdateReserveNumTokens()
        update.request_id, update.reserve_num_tokens_in_next_schedule_event = request_id, -1
        with raises_text(ValueError, "UpdateReserveNumTokens requires a non-negative reserve"):
            scheduler.advance(event_of(update))


@claim(v.Scheduler.advance, "ValueError for a result the request's pages cannot hold or a "
       "negative reserve or first token")
def advance_raises_value_error_for_values_out_of_range():
    scheduler = v.Scheduler(make_config())
    first_plan(scheduler, spec("a", range(20)))
    with raises_text(ValueError, "ExtendResult carries more tokens than the request's pages hold"):
        scheduler.advance(event_of(extend("a", range(40))))


@claim(v.ForwardEvent.ExtendResult, "advance raises RuntimeError for tokens on an intermediate "
       "chunk")
def an_intermediate_chunk_brings_no_token():
    scheduler = v.Scheduler(make_config(max_tokens=16))
    first_plan(scheduler, spec("a", range(40)))
    with pytest.raises(RuntimeError, match="an intermediate prefill chunk produces no tokens"):
        scheduler.advance(event_of(extend("a", [1])))


@claim(v.SchedulerConfig.max_batch_size, "Defaults to 0, which plans nothing")
def a_batch_size_of_zero_plans_nothing():
    assert v.SchedulerConfig().max_batch_size == 0
    assert first_plan(v.Scheduler(make_config(batch=0)), spec("a", range(5))).request_ids == []


@claim(v.SchedulerConfig.enable_l3_storage, "a Scheduler refuses it without the host tier")
def outside_storage_needs_the_host_tier():
    with raises_text(ValueError, "Scheduler: L3 storage requires Host L2 cache"):
        v.Scheduler(make_config(enable_l3_storage=True))


@claim(v.Scheduler.drain_kv_events, "empty when enable_kv_cache_events is off")
def no_kv_events_when_they_are_off():
    scheduler = v.Scheduler(make_config())
    decoding(scheduler, "a", range(40))
    scheduler.next_execution_plan()
    assert scheduler.drain_kv_events() == []


@claim(v.KVEvent.BlockStored.parent_block_hash, "None for a request's first page")
def block_hashes_chain_from_the_first_page():
    scheduler = v.Scheduler(make_config(enable_kv_cache_events=True))
    decoding(scheduler, "a", range(40))
    scheduler.next_execution_plan()
    first, second = scheduler.drain_kv_events()
    assert first.parent_block_hash is None and len(first.block_hashes) == 1
    assert second.parent_block_hash == first.block_hashes[0]
    assert (second.token_ids, second.block_size) == (list(range(16, 32)), 16)


@claim(v.Scheduler.available_lcm_blocks, "num_device_pages - 1 once nothing is held")
def every_block_is_available_again_at_the_end():
    scheduler = v.Scheduler(make_config(device_pages=9))
    assert scheduler.available_lcm_blocks() == 8
    decoding(scheduler, "a", range(40))
    assert scheduler.available_lcm_blocks() < 8 and scheduler.active_lcm_blocks() > 0
    scheduler.advance(event_of(forward_event(v.ForwardEvent.Finish, "a")))
    scheduler.next_execution_plan()
    assert (scheduler.available_lcm_blocks(), scheduler.active_lcm_blocks()) == (8, 0)


@claim(v.Scheduler.cache_group_available_pages, "free slots in its own LCM blocks plus "
       "cache_blocks_per_lcm_block for each empty block")
def available_pages_count_free_slots_and_empty_blocks():
    scheduler = v.Scheduler(make_config(device_pages=9, granularity=64,
                                        groups=[full_group(packing=4)]))
    assert scheduler.cache_group_available_pages("full") == 8 * 4
    first_plan(scheduler, spec("a", range(20)))  # two pages of one block
    assert scheduler.empty_lcm_blocks() == 7
    assert scheduler.cache_group_available_pages("full") == 2 + 7 * 4


@claim(v.Scheduler.request_token_size, "also once a step has removed a finished request")
def a_removed_request_is_unknown():
    scheduler = v.Scheduler(make_config())
    decoding(scheduler, "a")
    scheduler.advance(event_of(forward_event(v.ForwardEvent.Finish, "a")))
    assert scheduler.request_token_size("a") == 21
    scheduler.next_execution_plan()
    assert scheduler.request_token_size("a") == -1


@claim(v.CacheGroupConfig.cache_blocks_per_lcm_block, "Kernel page ids of the group run from 0, "
       "the null page, to (num_device_pages - 1) * this")
def kernel_page_ids_fill_the_device_tier():
    scheduler = v.Scheduler(make_config(device_pages=3, granularity=64, max_tokens=512,
                                        groups=[full_group(packing=4)]))
    batch = first_plan(scheduler, spec("a", range(120)))
    assert sorted(batch.block_tables["full"][0]) == list(range(1, 2 * 4 + 1))


@claim(v.SchedulerConfig.overlap_schedule_depth, "lowering Scheduler.max_single_request_tokens() "
       "by that much")
def planning_ahead_costs_one_decode_of_room():
    limits = [v.Scheduler(make_config(overlap_schedule_depth=depth, decode_input_tokens=2))
              .max_single_request_tokens() for depth in (0, 1)]
    assert limits[0] - limits[1] == 2


@claim(v.Forward.Batch.shifted_input_ids, "-1 where it lies beyond the prefill")
def shifted_ids_end_at_the_prefill():
    scheduler = v.Scheduler(make_config(max_tokens=8))
    batch = first_plan(scheduler, spec("a", range(100, 112)))
    assert batch.shifted_input_ids == list(range(101, 109))
    scheduler.advance(event_of(extend("a")))
    assert scheduler.next_execution_plan().forward[0].shifted_input_ids == [109, 110, 111, -1]


@claim(v.Forward.Batch.input_lengths, "decode_input_tokens for a decode")
def a_decode_feeds_its_width():
    scheduler = v.Scheduler(make_config(decode_input_tokens=2))
    decoding(scheduler, "a")
    batch = scheduler.next_execution_plan().forward[0]
    assert (batch.num_extends(), batch.input_lengths, batch.decode_input_ids) == (0, [2], [-1])


@claim(v.Forward.Batch.spec_candidate_ids, "speculative candidate ids handed over with the "
       "request (role P), else empty")
def candidates_travel_only_with_a_hand_over():
    scheduler = v.Scheduler(make_config())
    first_plan(scheduler, spec("a", range(20)))
    scheduler.advance(event_of(extend("a", [1], [5, 6])))
    assert scheduler.next_execution_plan().forward[0].spec_candidate_ids == [[]]
    prefill = bootstrapped(Role.P, ["x"])
    prefill.next_execution_plan()
    prefill.advance(event_of(extend("x", [9], [5, 6])))
    assert prefill.next_execution_plan().remote_decode.spec_candidate_ids == [[5, 6]]


@claim(v.SchedulerConfig.disable_prefix_cache, "a retracted request still reuses its own pages")
def without_the_prefix_cache_only_a_retracted_request_reuses_pages():
    scheduler = v.Scheduler(make_config(disable_prefix_cache=True))
    decoding(scheduler, "a", range(40))
    scheduler.next_execution_plan()
    scheduler.advance(event_of(extend("a", [2]), forward_event(v.ForwardEvent.Finish, "a")))
    decoding(scheduler, "b", range(40))
    scheduler.next_execution_plan()
    scheduler.advance(event_of(extend("b", [2]), forward_event(v.ForwardEvent.Retract, "b")))
    batch = scheduler.next_execution_plan().forward[0]
    assert (batch.request_ids, batch.extend_prefix_lens) == (["b"], [32])
    assert first_plan(scheduler, spec("c", range(40))).extend_prefix_lens == [0]


@claim(v.CacheGroupConfig.replayable, "Only for a SlidingWindow History group")
def only_a_window_group_replays():
    window = v.CacheGroupConfig("w", 16, 2, v.CacheRetention.SlidingWindow, 64, replayable=True)
    window.validate()
    with pytest.raises(ValueError, match="only a sliding History group can be regenerated"):
        v.CacheGroupConfig("g", 16, 2, replayable=True).validate()


@claim(v.CacheGroupConfig.sliding_window_tokens, "required (> 0) there, ignored otherwise")
def a_window_is_required_for_window_groups_only():
    v.CacheGroupConfig("g", 16, 2, sliding_window_tokens=64).validate()
    with raises_text(ValueError, "Cache group 'g': sliding_window_tokens must be > 0 for "
                     "sliding groups"):
        v.CacheGroupConfig("g", 16, 2, v.CacheRetention.SlidingWindow).validate()


@claim(v.CapacityModel.__init__, "num_device_pages and num_host_pages need not be set")
def a_capacity_model_needs_no_tier_sizes():
    model = v.CapacityModel(make_config(device_pages=0))
    assert model.max_single_request_tokens(0) == 0
    assert model.max_single_request_tokens(64) == 1024


@pytest.mark.parametrize("owner,phrase,check", CLAIMS)
def test_the_docstring_holds(owner, phrase, check):
    assert phrase in " ".join(owner.__doc__.split())
    check()
