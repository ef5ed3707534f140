"""Configuration records, the cache_groups element views and the capacity model."""

import gc
import subprocess
import sys

import pytest

import vantrel_scheduler_ext as v
from conftest import full_group, make_config, spec


def test_scheduler_config_defaults():
    config = v.SchedulerConfig()
    assert config.decode_input_tokens == 1
    assert config.role is v.SchedulerConfig.Role.Fused
    assert config.cache_groups == []
    for name in ("prefix_granularity", "max_scheduled_tokens", "max_batch_size",
                 "overlap_schedule_depth", "num_device_pages", "num_host_pages",
                 "prefix_replay_tokens"):
        assert getattr(config, name) == 0, name
    for name in ("disable_l2_cache", "enable_l3_storage", "enable_kv_cache_events",
                 "enable_mixed_prefill_decode", "disable_prefix_cache"):
        assert getattr(config, name) is False, name


GROUP_DEFAULTS = {"cache_blocks_per_lcm_block": 1, "shard_count": 1,
                  "retention": v.CacheRetention.FullHistory, "sliding_window_tokens": None,
                  "replayable": False, "family": v.CacheGroupFamily.History,
                  "transfer_policy": v.CacheTransferPolicy.Unspecified}


@pytest.mark.parametrize("make,identity", [
    (lambda: v.CacheGroupConfig(), ("", 0, 0)),
    (lambda: v.CacheGroupConfig("full", 16, 1025), ("full", 16, 1025)),
], ids=["no-arguments", "three-positional"])
def test_cache_group_config_constructors(make, identity):
    group = make()
    assert (group.group_id, group.block_granularity, group.total_pages) == identity
    for name, value in GROUP_DEFAULTS.items():
        assert getattr(group, name) == value, name


def test_cache_group_positional_order():
    group = v.CacheGroupConfig("swa", 16, 9, v.CacheRetention.SlidingWindow, 4096)
    assert group.sliding_window_tokens == 4096
    with pytest.raises(TypeError):
        v.CacheGroupConfig("swa", 16, 9, 4096)
    # The constructor checks nothing; validate does.
    odd = v.CacheGroupConfig("", -1, -5)
    with pytest.raises(ValueError, match="^CacheGroupConfig: group_id must be non-empty$"):
        odd.validate()
    assert v.CacheGroupConfig("g", 16, 1).validate() is None


class TestCacheGroupViews:
    def test_a_view_edits_the_configuration(self):
        config = make_config(groups=[full_group("a"), full_group("b")])
        config.cache_groups[1].total_pages = 77
        assert [g.total_pages for g in config.cache_groups] == [4097, 77]

    def test_the_returned_list_is_the_callers(self):
        config = make_config()
        groups = config.cache_groups
        groups.append(full_group("extra"))
        del groups[0]
        assert [g.group_id for g in config.cache_groups] == ["full"]

    def test_assigned_groups_are_copied(self):
        group = full_group("a")
        config = make_config(groups=[group])
        group.total_pages = 5
        assert config.cache_groups[0].total_pages == 4097

    def test_assignment_is_all_or_nothing(self):
        config = make_config()
        with pytest.raises(TypeError):
            config.cache_groups = [full_group("x"), "not a group"]
        with pytest.raises(TypeError):
            config.cache_groups = full_group("x")
        assert [g.group_id for g in config.cache_groups] == ["full"]
        config.cache_groups = (full_group("x"), full_group("y"))
        assert [g.group_id for g in config.cache_groups] == ["x", "y"]

    def test_an_old_view_stays_usable_after_reassignment(self):
        config = make_config(groups=[full_group("old", page=8)])
        old = config.cache_groups[0]
        for round_ in range(200):
            config.cache_groups = [full_group(f"new{round_}")]
            gc.collect()
            old.total_pages = round_
            old.group_id = "old" * 50
            assert (old.group_id, old.block_granularity, old.total_pages) == \
                ("old" * 50, 8, round_)
        # Detached: writing through the old view no longer reaches the configuration.
        assert config.cache_groups[0].group_id == "new199"
        assert config.cache_groups[0].total_pages == 4097
        fresh = config.cache_groups[0]
        fresh.total_pages = 3
        assert config.cache_groups[0].total_pages == 3

    def test_a_view_outlives_its_configuration(self):
        config = make_config(groups=[full_group("kept")])
        view = config.cache_groups[0]
        del config
        gc.collect()
        view.total_pages = 9
        assert (view.group_id, view.total_pages) == ("kept", 9)

    def test_a_subclass_that_keeps_its_views_is_collected(self):
        # Run in a child: the library reports instances still alive at exit there.
        code = """if True:
            import gc, weakref
            import vantrel_scheduler_ext as v
            class KeepsViews(v.SchedulerConfig):
                pass
            refs = []
            for _ in range(1000):
                config = KeepsViews()
                config.cache_groups = [v.CacheGroupConfig("full", 16, 65)]
                config.views = config.cache_groups
                refs.append(weakref.ref(config))
            del config
            gc.collect()
            print(sum(ref() is not None for ref in refs))
        """
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert (result.stdout, result.stderr) == ("0\n", "")

    def test_a_view_assigned_back_is_copied(self):
        config = make_config(groups=[full_group("a")])
        view = config.cache_groups[0]
        config.cache_groups = [view, view]
        view.total_pages = 1
        assert [g.total_pages for g in config.cache_groups] == [4097, 4097]
        config.cache_groups[0].total_pages = 2
        assert [g.total_pages for g in config.cache_groups] == [2, 4097]

    def test_later_changes_do_not_reach_a_built_scheduler_or_model(self):
        config = make_config(batch=1)
        scheduler = v.Scheduler(config)
        model = v.CapacityModel(config)
        pages_before = model.single_request_group_pages(64)
        config.cache_groups[0].total_pages = 5
        config.cache_groups[0].block_granularity = 1
        config.cache_groups = [full_group("a"), full_group("b")]
        config.max_batch_size = 8
        assert scheduler.cache_group_total_pages("full") == 4097
        assert model.num_groups == 1
        assert model.single_request_group_pages(64) == pages_before
        scheduler.submit_requests([spec(r, range(10), 1) for r in "xyz"])
        (batch,) = scheduler.next_execution_plan().forward
        assert batch.request_ids == ["x"]


class TestCapacityModel:
    def test_one_entry_per_group(self):
        config = make_config(groups=[full_group("a"), full_group("b", page=8, packing=2)])
        model = v.CapacityModel(config)
        assert model.num_groups == 2
        assert len(model.single_request_group_pages(100)) == 2
        assert len(model.concurrent_group_pages(1000, 100)) == 2
        assert model.lcm_blocks_needed_for((1, 2)) == model.lcm_blocks_needed_for([1, 2])

    def test_pages_follow_the_page_size(self):
        model = v.CapacityModel(make_config())
        # 16-token pages: a limit of 33 tokens needs three.
        assert model.single_request_group_pages(33) == [3]
        assert model.max_single_request_tokens(0) <= model.max_single_request_tokens(64)
