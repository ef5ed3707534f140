"""Small configurations shared by the Python tests."""

import contextlib

import pytest

import vantrel_scheduler_ext as v


def full_group(group_id: str = "full", page: int = 16, packing: int = 1,
               **fields) -> v.CacheGroupConfig:
    group = v.CacheGroupConfig(group_id, page, 1 + 4096, cache_blocks_per_lcm_block=packing)
    for name, value in fields.items():
        setattr(group, name, value)
    return group


def make_config(*, device_pages: int = 65, host_pages: int = 0, granularity: int = 16,
                max_tokens: int = 256, batch: int = 8, role=v.SchedulerConfig.Role.Fused,
                groups=None, **fields) -> v.SchedulerConfig:
    """A validated-looking configuration: one full-attention group unless `groups` says else."""
    config = v.SchedulerConfig()
    config.prefix_granularity = granularity
    config.max_scheduled_tokens = max_tokens
    config.max_batch_size = batch
    config.num_device_pages = device_pages
    config.num_host_pages = host_pages
    config.role = role
    config.cache_groups = groups if groups is not None else [full_group()]
    for name, value in fields.items():
        setattr(config, name, value)
    return config


def spec(request_id: str, tokens, max_new_tokens: int = 8) -> v.RequestSpec:
    request = v.RequestSpec()
    request.request_id = request_id
    request.tokens = list(tokens)
    request.max_new_tokens = max_new_tokens
    return request


@contextlib.contextmanager
def raises_text(error: type[BaseException], text: str):
    """pytest.raises for `error` with exactly `text`. Unlike `match`, it leaves out the notes
    that submit_requests and advance add to name the refused entry."""
    with pytest.raises(error) as raised:
        yield raised
    assert str(raised.value) == text


@pytest.fixture
def scheduler() -> v.Scheduler:
    return v.Scheduler(make_config())
