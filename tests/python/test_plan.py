"""Plan objects: fresh copies on every read, and block tables as zero-copy arrays."""

import gc
import sys

import numpy as np
import pytest

import vantrel_scheduler_ext as v
from conftest import full_group, make_config, spec
from serving import extend


@pytest.fixture
def three_request_plan() -> v.ExecutionPlan:
    """One step admitting prompts that need 1, 3 and 2 pages in group "zeta", and 1, 2 and 1
    in group "Alpha" (pages of 16 and 32 tokens)."""
    groups = [full_group("zeta", page=16), full_group("Alpha", page=32)]
    scheduler = v.Scheduler(make_config(granularity=32, groups=groups))
    scheduler.submit_requests([spec("a", range(10), 1), spec("b", range(100, 140), 1),
                               spec("c", range(200, 220), 1)])
    return scheduler.next_execution_plan()


def test_a_constructed_plan_is_empty():
    plan = v.ExecutionPlan()
    assert (plan.forward, plan.cache, plan.remote_decode, plan.remote_prefill,
            plan.pages_to_zero) == ([], [], None, None, {})


def test_an_empty_batch_has_no_arrays():
    (batch,) = v.Scheduler(make_config()).next_execution_plan().forward
    assert batch.block_tables == {} and batch.block_tables_arrays() == {}
    assert batch.num_extends() == 0


def test_rows_are_padded_and_groups_in_byte_order(three_request_plan):
    (batch,) = three_request_plan.forward
    assert list(batch.block_tables) == ["Alpha", "zeta"]
    assert list(three_request_plan.pages_to_zero) == ["Alpha", "zeta"]
    rows = batch.block_tables["zeta"]
    assert [len(row) for row in rows] == [3, 3, 3]
    assert [row.count(-1) for row in rows] == [2, 0, 1]
    arrays = batch.block_tables_arrays()
    assert list(arrays) == ["Alpha", "zeta"]
    for group, array in arrays.items():
        assert array.dtype == np.int32 and array.ndim == 2
        assert array.flags.c_contiguous and not array.flags.writeable
        assert array.tolist() == batch.block_tables[group]
    assert arrays["zeta"].shape == (3, 3) and arrays["Alpha"].shape == (3, 2)
    assert batch.num_extends() == 3


def test_arrays_are_read_only_views_of_one_buffer(three_request_plan):
    (batch,) = three_request_plan.forward
    first, second = batch.block_tables_arrays(), batch.block_tables_arrays()
    assert first["zeta"] is not second["zeta"]
    assert np.shares_memory(first["zeta"], second["zeta"])
    with pytest.raises(ValueError, match="read-only"):
        first["zeta"][0, 0] = 5
    (other_read,) = three_request_plan.forward
    assert other_read is not batch
    assert other_read.block_tables == batch.block_tables
    assert not np.shares_memory(other_read.block_tables_arrays()["zeta"], first["zeta"])


def test_arrays_keep_their_batch_alive(three_request_plan):
    (batch,) = three_request_plan.forward
    expected = batch.block_tables["zeta"]
    held = sys.getrefcount(batch)
    arrays = batch.block_tables_arrays()
    assert sys.getrefcount(batch) == held + len(arrays)
    zeta = arrays["zeta"]
    del batch, arrays, three_request_plan
    gc.collect()
    # The buffer behind the array is the batch's own; it stays until the array goes.
    padding = [np.full(1 << 16, 7, dtype=np.int32) for _ in range(64)]
    assert zeta.tolist() == expected
    del padding


def test_properties_are_new_containers_on_each_read(three_request_plan):
    (batch,) = three_request_plan.forward
    tables = batch.block_tables
    tables["zeta"][0][0] = 99
    tables.clear()
    assert batch.block_tables["zeta"][0][0] != 99
    ids = batch.request_ids
    ids.append("x")
    assert batch.request_ids == ["a", "b", "c"]
    zero = three_request_plan.pages_to_zero
    zero["zeta"].append(1)
    assert three_request_plan.pages_to_zero["zeta"] != zero["zeta"]


def test_a_plan_outlives_its_scheduler():
    scheduler = v.Scheduler(make_config())
    scheduler.submit_requests([spec("a", range(40), 1)])
    plan = scheduler.next_execution_plan()
    del scheduler
    gc.collect()
    (batch,) = plan.forward
    assert batch.request_ids == ["a"] and batch.input_ids == list(range(40))
    assert batch.block_tables_arrays()["full"].shape == (1, 3)


def test_cache_batch_value_types():
    scheduler = v.Scheduler(make_config(device_pages=9, host_pages=33))
    scheduler.submit_requests([spec("a", range(40), 2)])
    scheduler.next_execution_plan()
    scheduler.advance(v.ExecutionEvent().add_event(extend("a", [1])))
    plan = scheduler.next_execution_plan()
    (write_back,) = plan.cache
    assert isinstance(write_back, v.Cache.WriteBackOp)
    assert write_back.source_pinned == [True]
    assert all(type(h) is str and len(h) == 64 for h in write_back.content_hashes[0])
    assert write_back.page_offsets == [[0, 0]]
    assert len(write_back.group_ids[0]) == len(write_back.src_pages[0]) == 2


def test_pages_from_outside_storage_are_fetched_first():
    scheduler = v.Scheduler(make_config(host_pages=33, enable_l3_storage=True))
    prompt = list(range(300, 350))
    hashes = scheduler.prefix_hashes_for_tokens(prompt)
    scheduler.register_storage_keys(*scheduler.expand_prefix_keys(hashes))
    scheduler.submit_requests([spec("a", prompt, 2)])
    plan = scheduler.next_execution_plan()
    (load,) = plan.cache
    assert isinstance(load, v.Cache.LoadBackOp)
    assert load.content_hashes == [hashes]
    assert load.prefetch_from_storage == [[1, 1, 1]]
    assert all(type(flag) is int for flag in load.prefetch_from_storage[0])
    (batch,) = plan.forward
    assert batch.extend_prefix_lens == [48]
