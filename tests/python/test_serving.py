"""The scheduler driven from Python as a serving process drives it."""

import pytest

import vantrel_scheduler_ext as v
from conftest import full_group, make_config, raises_text, spec
from serving import ModelStandIn, event_of, extend, final_chunks, forward_event

Role = v.SchedulerConfig.Role


def only_batch(plan: v.ExecutionPlan) -> v.Forward.Batch:
    (batch,) = plan.forward
    return batch


def cache_batches(plan: v.ExecutionPlan, cls) -> list:
    return [batch for batch in plan.cache if isinstance(batch, cls)]


def test_a_step_without_requests():
    plan = v.Scheduler(make_config()).next_execution_plan()
    batch = only_batch(plan)
    assert batch.request_ids == [] and batch.block_tables == {}
    assert (plan.cache, plan.remote_decode, plan.remote_prefill, plan.pages_to_zero) == \
        ([], None, None, {})


def test_a_request_lives_through_chunks_decode_and_finish():
    scheduler = v.Scheduler(make_config(max_tokens=32))
    model = ModelStandIn(scheduler)
    prompt = list(range(500, 570))
    model.submit([spec("a", prompt, max_new_tokens=3)])
    free_blocks = scheduler.available_lcm_blocks()

    chunks = [model.step() for _ in range(3)]
    batches = [only_batch(plan) for plan in chunks]
    assert [(b.extend_prefix_lens, b.input_lengths) for b in batches] == \
        [([0], [32]), ([32], [32]), ([64], [6])]
    assert all(b.prefill_lengths == [70] and b.num_extends() == 1 for b in batches)
    assert batches[0].input_ids == prompt[:32]
    assert batches[2].shifted_input_ids == prompt[65:] + [-1]
    assert len(chunks[0].pages_to_zero["full"]) == len(batches[0].block_tables["full"][0])
    # Intermediate chunks bring no token; the last one brings the first output token.
    assert scheduler.request_token_size("a") == 71
    assert scheduler.prefilling_size() == 1 and scheduler.decoding_size() == 0

    decodes = [only_batch(model.step()) for _ in range(2)]
    assert [(b.request_ids, b.decode_input_ids, b.num_extends()) for b in decodes] == \
        [(["a"], [-1], 0)] * 2
    assert model.totals.finished == ["a"]
    assert scheduler.request_token_size("a") == 73
    model.step()
    assert scheduler.request_token_size("a") == -1
    assert scheduler.available_lcm_blocks() == free_blocks
    assert scheduler.active_lcm_blocks() == 0


def test_events_are_copied_when_added():
    scheduler = v.Scheduler(make_config())
    scheduler.submit_requests([spec("a", range(20), 4)])
    scheduler.next_execution_plan()
    result = extend("a", [7])
    execution = v.ExecutionEvent().add_event(result)
    result.tokens = [7, 8, 9]
    result.request_id = "other"
    scheduler.advance(execution)
    assert scheduler.request_token_size("a") == 21


@pytest.mark.parametrize("finish_first,tokens_after", [(False, 21), (True, 20)])
def test_events_reach_advance_in_the_order_added(finish_first, tokens_after):
    scheduler = v.Scheduler(make_config())
    scheduler.submit_requests([spec("a", range(20), 4)])
    scheduler.next_execution_plan()
    finish = forward_event(v.ForwardEvent.Finish, "a")
    events = [finish, extend("a", [1])] if finish_first else [extend("a", [1]), finish]
    execution = v.ExecutionEvent()
    for event in events:
        assert execution.add_event(event) is execution
    scheduler.advance(execution)
    # A result after the finish finds the request Finished and appends nothing.
    assert scheduler.request_token_size("a") == tokens_after
    assert scheduler.prefilling_size() == 0
    scheduler.advance(execution)
    assert scheduler.request_token_size("a") == tokens_after


def test_a_refused_event_stops_advance_with_earlier_events_applied():
    scheduler = v.Scheduler(make_config(max_tokens=30))
    scheduler.submit_requests([spec("b", range(50, 60), 4), spec("a", range(40), 4)])
    scheduler.next_execution_plan()
    with raises_text(RuntimeError, "FSM transition invalid: "
                     "event=vantrel::fsm::FinishEvent; state=vantrel::fsm::Prefilling"):
        scheduler.advance(event_of(extend("b", [1]), forward_event(v.ForwardEvent.Finish, "a"),
                                   extend("b", [2])))
    assert scheduler.request_token_size("b") == 11


def test_a_second_request_reuses_the_cached_prefix():
    scheduler = v.Scheduler(make_config())
    model = ModelStandIn(scheduler)
    shared = list(range(64))
    model.submit([spec("a", shared + [90] * 6, 2)])
    first = only_batch(model.step())
    model.run()
    model.submit([spec("b", shared + [91] * 10, 2)])
    second = only_batch(model.step())
    assert second.extend_prefix_lens == [64] and second.input_lengths == [10]
    assert second.block_tables["full"][0][:4] == first.block_tables["full"][0][:4]
    assert scheduler.prefix_hashes_for_tokens(shared + [1]) == \
        scheduler.prefix_hashes_for_tokens(shared + [91] * 10)[:4]


def test_host_tier_write_back_then_load_back():
    scheduler = v.Scheduler(make_config(device_pages=9, host_pages=33))
    model = ModelStandIn(scheduler)
    prompt = list(range(1000, 1070))
    model.submit([spec("a", prompt, 2)])
    write_backs = [batch for plan in model.run() for batch in plan.cache
                   if isinstance(batch, v.Cache.WriteBackOp)]
    stored = {h: (src, dst) for batch in write_backs
              for srcs, dsts, hashes in zip(batch.src_pages, batch.dst_pages,
                                            batch.content_hashes)
              for src, dst, h in zip(srcs, dsts, hashes)}
    assert all(pinned is True for batch in write_backs for pinned in batch.source_pinned)
    assert set(stored) == set(scheduler.prefix_hashes_for_tokens(prompt))

    # Another prompt takes the whole device tier, evicting the first one's pages there.
    model.submit([spec("b", range(5000, 5120), 1)])
    model.run()
    model.submit([spec("c", prompt, 2)])
    plan = model.step()
    (load,) = cache_batches(plan, v.Cache.LoadBackOp)
    assert len(load.op_ids) == 1
    assert set(load.src_pages[0]) <= {dst for _, dst in stored.values()}
    # Without outside storage a load-back names no key.
    assert load.content_hashes == [[""] * len(load.src_pages[0])]
    assert load.page_offsets == load.prefetch_from_storage == [[0] * len(load.src_pages[0])]
    assert all(g == 0 for g in load.group_ids[0])
    batch = only_batch(plan)
    assert batch.extend_prefix_lens == [16 * len(load.src_pages[0])]
    assert set(load.dst_pages[0]) <= set(batch.block_tables["full"][0])
    model.run()
    assert model.totals.finished == ["a", "b", "c"]


def test_kv_cache_events_follow_device_residency():
    scheduler = v.Scheduler(make_config(enable_kv_cache_events=True))
    model = ModelStandIn(scheduler)
    prompt = list(range(40))
    model.submit([spec("a", prompt, 2)])
    model.run()
    events = scheduler.drain_kv_events()
    assert scheduler.drain_kv_events() == []
    assert [e.kind for e in events] == ["BlockStored", "BlockStored"]
    first, second = events
    assert isinstance(first, v.KVEvent.BlockStored)
    assert (first.token_ids, first.block_size, first.parent_block_hash) == (prompt[:16], 16, None)
    assert first.block_hashes == [kv_block_hash(prompt[:16], None)]
    assert second.parent_block_hash == first.block_hashes[0]
    assert second.block_hashes == [kv_block_hash(prompt[16:32], first.block_hashes[0])]

    assert scheduler.clear_l1_cache() is True
    removed = scheduler.drain_kv_events()
    assert [(e.kind, e.block_hashes) for e in removed] == \
        [("BlockRemoved", e.block_hashes) for e in events]
    assert all(isinstance(e, v.KVEvent.BlockRemoved) for e in removed)


def kv_block_hash(tokens, parent) -> int:
    """64-bit FNV-1a over the parent flag, the parent, the token count and the tokens."""
    data = bytes([parent is not None])
    if parent is not None:
        data += parent.to_bytes(8, "little")
    data += len(tokens).to_bytes(8, "little")
    data += b"".join(t.to_bytes(4, "little", signed=True) for t in tokens)
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) % 2**64
    return h


def test_kv_block_hash_reference():
    assert kv_block_hash([1, 2, 3], None) == 0x45758b3483e5d1dc


def test_capacity_retraction_and_readmission():
    # Eight device pages cannot hold three requests that grow to 90 tokens each, so the
    # scheduler retracts, stores the victims' pages on the host and readmits them first.
    scheduler = v.Scheduler(make_config(device_pages=9, host_pages=65))
    model = ModelStandIn(scheduler)
    # max_new_tokens 0: no limit, so the requests may be retracted.
    specs = [spec(r, range(i * 100, i * 100 + 30), 0) for i, r in enumerate("abc")]
    model.submit(specs, outputs={"a": 60, "b": 60, "c": 60})
    waiting_seen = 0
    retraction_stores = []
    readmissions = []
    for _ in range(400):
        plan = model.step()
        waiting_seen = max(waiting_seen, scheduler.waiting_size())
        retraction_stores += [pinned for b in cache_batches(plan, v.Cache.WriteBackOp)
                              for pinned in b.source_pinned if not pinned]
        batch = only_batch(plan)
        readmissions += [rid for rid, start in zip(batch.request_ids, batch.extend_prefix_lens)
                         if start > 0]
        if not model.busy():
            break
    assert waiting_seen >= 1 and retraction_stores
    assert readmissions and model.totals.loaded_back > 0
    assert sorted(model.totals.finished) == ["a", "b", "c"]
    assert all(model.generated[r] == 60 for r in "abc")


def test_caller_retraction_admits_again_like_a_new_request():
    scheduler = v.Scheduler(make_config())
    model = ModelStandIn(scheduler)
    model.submit([spec("a", range(40), 10)])
    model.step()
    model.step()
    assert scheduler.decoding_size() == 1
    scheduler.advance(event_of(forward_event(v.ForwardEvent.Retract, "a")))
    assert scheduler.waiting_size() == 1 and scheduler.decoding_size() == 0
    tokens = scheduler.request_token_size("a")
    batch = only_batch(model.step())
    # The whole token count is prefilled again, from what is still cached.
    assert batch.request_ids == ["a"] and batch.prefill_lengths == [tokens]
    assert batch.extend_prefix_lens[0] > 0
    model.run()
    assert model.generated["a"] == 10


def test_a_failed_load_back_is_the_callers_to_end():
    scheduler = v.Scheduler(make_config(device_pages=9, host_pages=33))
    model = ModelStandIn(scheduler)
    prompt = list(range(1000, 1070))
    model.submit([spec("a", prompt, 1)])
    model.run()
    model.submit([spec("b", range(5000, 5120), 1)])
    model.run()
    scheduler.submit_requests([spec("c", prompt, 2)])
    plan = scheduler.next_execution_plan()
    (load,) = cache_batches(plan, v.Cache.LoadBackOp)
    scheduler.advance(event_of(v.Cache.LoadBackDoneEvent(load.op_ids[0], False),
                               forward_event(v.ForwardEvent.Abort, "c")))
    scheduler.next_execution_plan()
    assert scheduler.request_token_size("c") == -1
    assert scheduler.can_clear_cache() is True


def pd_config(role) -> v.SchedulerConfig:
    group = full_group(transfer_policy=v.CacheTransferPolicy.FullSuffix)
    return make_config(role=role, groups=[group], max_tokens=32)


def test_a_prefill_and_decode_pair():
    """Two schedulers in roles P and D, with the test carrying what the servers exchange."""
    prefill, decode = v.Scheduler(pd_config(Role.P)), v.Scheduler(pd_config(Role.D))
    prompts = {"x": list(range(50)), "y": list(range(100, 140))}
    outputs = {"x": 4, "y": 3}
    for scheduler in (prefill, decode):
        scheduler.submit_requests([spec(r, p, outputs[r]) for r, p in prompts.items()])
        assert scheduler.bootstrapping_size() == 2
        scheduler.advance(event_of(*(v.PD.BootstrappedEvent(r) for r in prompts)))
        assert scheduler.waiting_size() == 2

    destination_tables = {}
    handed_over = {}
    generated = {r: 0 for r in prompts}
    finished = set()
    for _ in range(40):
        if len(finished) == 2:
            break
        p_plan, d_plan = prefill.next_execution_plan(), decode.next_execution_plan()
        # The decode worker names the pages that receive each transferred prompt.
        if d_plan.remote_prefill is not None:
            for i, rid in enumerate(d_plan.remote_prefill.request_ids):
                destination_tables[rid] = d_plan.remote_prefill.block_tables["full"][i]
                assert decode.pd_transfer_pinned(rid)
        p_events = v.ExecutionEvent()
        batch = only_batch(p_plan)
        for rid, final in zip(batch.request_ids, final_chunks(batch)):
            assert prefill.pd_transfer_pinned(rid)
            p_events.add_event(extend(rid, [7000] if final else []))
        d_events = v.ExecutionEvent()
        if p_plan.remote_decode is not None:
            remote = p_plan.remote_decode
            for rid, first_token in zip(remote.request_ids, remote.decode_input_ids):
                # KV pages travel to destination_tables[rid]; then both sides hear of it.
                assert rid in destination_tables
                handed_over[rid] = first_token
                p_events.add_event(v.PD.SucceededEvent(rid))
                d_events.add_event(v.PD.RemotePrefillDoneEvent(rid, first_token))
                generated[rid] += 1
        d_batch = only_batch(d_plan)
        for rid, token in zip(d_batch.request_ids, d_batch.decode_input_ids):
            assert token in (-1, handed_over[rid])
            d_events.add_event(extend(rid, [8000]))
            generated[rid] += 1
            if generated[rid] >= outputs[rid]:
                d_events.add_event(forward_event(v.ForwardEvent.Finish, rid))
                finished.add(rid)
        prefill.advance(p_events)
        decode.advance(d_events)
    assert finished == {"x", "y"} and handed_over == {"x": 7000, "y": 7000}
    for scheduler in (prefill, decode):
        scheduler.next_execution_plan()
        assert scheduler.pd_transfer_size() == 0
        assert all(scheduler.request_token_size(r) == -1 for r in prompts)


def test_pd_events_raise_the_native_texts():
    decode = v.Scheduler(pd_config(Role.D))
    decode.submit_requests([spec("x", range(50), 4)])
    decode.advance(event_of(v.PD.BootstrappedEvent("x")))
    with raises_text(RuntimeError, "PD RemotePrefillDoneEvent received before "
                     "destination admission; state=Submitted"):
        decode.advance(event_of(v.PD.RemotePrefillDoneEvent("x", 1)))
    decode.next_execution_plan()
    with raises_text(ValueError, "PD RemotePrefillDoneEvent requires a non-negative "
                     "bootstrap token"):
        decode.advance(event_of(v.PD.RemotePrefillDoneEvent("x", -1)))
    with raises_text(RuntimeError, "PD Finish received while transfer pages are pinned"):
        decode.advance(event_of(forward_event(v.ForwardEvent.Finish, "x")))
    assert decode.remote_prefilling_size() == 1 and decode.pd_transfer_size() == 1


def test_queries_and_previews():
    scheduler = v.Scheduler(make_config(granularity=4, groups=[full_group(page=4)],
                                        host_pages=9, enable_l3_storage=True))
    assert [len(scheduler.prefix_hashes_for_tokens(list(range(n)))) for n in (0, 4, 5, 8, 9)] == \
        [0, 0, 1, 1, 2]
    scheduler.submit_requests([spec("a", range(9), 1), spec("b", range(9), 1)])
    assert scheduler.waiting_prefix_hashes() == scheduler.prefix_hashes_for_tokens(list(range(9)))
    hashes = scheduler.waiting_prefix_hashes()
    group_ids, content_hashes, offsets = scheduler.expand_prefix_keys(hashes)
    assert (group_ids, content_hashes, offsets) == ([0, 0], hashes, [0, 0])
    scheduler.register_storage_keys(group_ids, content_hashes, offsets)
    scheduler.unregister_storage_keys(group_ids, content_hashes, offsets)
    assert scheduler.max_single_request_tokens() == 256
    assert scheduler.empty_lcm_blocks() == 64
    assert scheduler.cache_group_total_pages("full") == 4097
    assert scheduler.cache_group_available_pages("full") == 64


def every_event_kind(request_id: str) -> list:
    reserve = forward_event(v.ForwardEvent.UpdateReserveNumTokens, request_id)
    done = v.Cache.WriteBackDoneEvent()
    done.op_id = 99
    return [done, v.Cache.LoadBackDoneEvent(98, True), extend(request_id, [1]),
            forward_event(v.ForwardEvent.Finish, request_id),
            forward_event(v.ForwardEvent.Abort, request_id),
            forward_event(v.ForwardEvent.Retract, request_id), reserve,
            v.PD.BootstrappedEvent(request_id), v.PD.FailedEvent(request_id),
            v.PD.SucceededEvent(request_id), v.PD.RemotePrefillDoneEvent(request_id, 1)]


def test_every_event_kind_is_accepted_and_unknown_ids_are_ignored():
    scheduler = v.Scheduler(make_config())
    execution = v.ExecutionEvent()
    for event in every_event_kind("nobody"):
        assert execution.add_event(event) is execution
    scheduler.advance(execution)
    for not_an_event in (v.RequestSpec(), v.ExecutionEvent(), "Finish", None):
        with pytest.raises(TypeError):
            execution.add_event(not_an_event)


def test_failed_event_ends_a_bootstrapping_request():
    prefill = v.Scheduler(pd_config(Role.P))
    prefill.submit_requests([spec("x", range(50), 4), spec("y", range(50), 4)])
    prefill.advance(event_of(v.PD.FailedEvent("x"), v.PD.BootstrappedEvent("y")))
    assert prefill.bootstrapping_size() == 0 and prefill.waiting_size() == 1
    prefill.next_execution_plan()
    assert prefill.request_token_size("x") == -1 and prefill.request_token_size("y") == 50
    assert prefill.drain_kv_events() == []
