"""Conversions at the boundary and the exceptions Python sees."""

from collections.abc import Sequence

import pytest

import vantrel_scheduler_ext as v
from conftest import full_group, make_config, raises_text, spec

I32 = (-2**31, 2**31 - 1)
U32 = (0, 2**32 - 1)

INT_PROPERTIES = [
    (v.SchedulerConfig, "prefix_granularity", I32),
    (v.SchedulerConfig, "num_host_pages", I32),
    (v.SchedulerConfig, "prefix_replay_tokens", I32),
    (v.CacheGroupConfig, "total_pages", I32),
    (v.RequestSpec, "max_new_tokens", I32),
    (v.ForwardEvent.UpdateReserveNumTokens, "reserve_num_tokens_in_next_schedule_event", I32),
    (lambda: v.PD.RemotePrefillDoneEvent("r", 0), "bootstrap_token", I32),
    (v.Cache.WriteBackDoneEvent, "op_id", U32),
    (lambda: v.Cache.LoadBackDoneEvent(0, False), "op_id", U32),
]


@pytest.mark.parametrize("make,name,bounds", INT_PROPERTIES,
                         ids=[case[1] for case in INT_PROPERTIES])
def test_int_properties_take_their_range_and_refuse_the_rest_with_type_error(make, name, bounds):
    low, high = bounds
    obj = make()
    for value in (low, high):
        setattr(obj, name, value)
        assert getattr(obj, name) == value
    for value in (low - 1, high + 1, 2**64, 1.0, "1", None):
        with pytest.raises(TypeError):
            setattr(obj, name, value)
    assert getattr(obj, name) == high


@pytest.mark.parametrize("name", ["tokens", "spec_candidate_ids"])
def test_int_list_elements_are_range_checked(name):
    result = v.ForwardEvent.ExtendResult()
    if name == "tokens":
        result.tokens = [I32[0], I32[1]]
        assert result.tokens == [I32[0], I32[1]]
    for bad in ([2**31], [-2**31 - 1], [1, "2"], [1.5]):
        with pytest.raises(TypeError):
            setattr(result, name, bad)


def test_signed_64_bit_arguments():
    model = v.CapacityModel(make_config())
    model.concurrent_group_pages(2**63 - 1, 16)
    model.lcm_blocks_needed_for([0])
    for call in (lambda: model.concurrent_group_pages(2**63, 16),
                 lambda: model.lcm_blocks_needed_for([2**63]),
                 lambda: model.max_single_request_tokens(-2**63 - 1),
                 lambda: model.concurrent_group_pages(64, 2**31)):
        with pytest.raises(TypeError):
            call()


BOOL_PROPERTIES = [
    (v.SchedulerConfig, "disable_l2_cache"),
    (v.SchedulerConfig, "enable_l3_storage"),
    (v.SchedulerConfig, "enable_kv_cache_events"),
    (v.SchedulerConfig, "enable_mixed_prefill_decode"),
    (v.SchedulerConfig, "disable_prefix_cache"),
    (v.CacheGroupConfig, "replayable"),
    (lambda: v.Cache.LoadBackDoneEvent(0, False), "success"),
]


@pytest.mark.parametrize("make,name", BOOL_PROPERTIES, ids=[c[1] for c in BOOL_PROPERTIES])
def test_bool_properties_take_only_true_and_false(make, name):
    obj = make()
    for value in (True, False):
        setattr(obj, name, value)
        assert getattr(obj, name) is value
    for value in (1, 0, None, "yes", 1.0):
        with pytest.raises(TypeError):
            setattr(obj, name, value)
    assert getattr(obj, name) is False


@pytest.mark.parametrize("call", [
    lambda: v.Cache.LoadBackDoneEvent(3, 1),
    lambda: v.CacheGroupConfig("g", 16, 9, replayable=1),
], ids=["LoadBackDoneEvent", "CacheGroupConfig"])
def test_bool_constructor_arguments_refuse_ints(call):
    with pytest.raises(TypeError):
        call()


ENUM_PROPERTIES = [
    (v.SchedulerConfig, "role", v.SchedulerConfig.Role),
    (v.CacheGroupConfig, "retention", v.CacheRetention),
    (v.CacheGroupConfig, "family", v.CacheGroupFamily),
    (v.CacheGroupConfig, "transfer_policy", v.CacheTransferPolicy),
]


@pytest.mark.parametrize("make,name,enum_cls", ENUM_PROPERTIES,
                         ids=[c[1] for c in ENUM_PROPERTIES])
def test_enum_properties_take_members_and_equal_ints(make, name, enum_cls):
    obj = make()
    for member in enum_cls:
        setattr(obj, name, member)
        assert getattr(obj, name) is member
        setattr(obj, name, member.value)
        assert getattr(obj, name) is member
    last = list(enum_cls)[-1]
    for value in (7, -1, last.name, float(last.value), None, v.CacheTransferPolicy.LatestSnapshot
                  if enum_cls is not v.CacheTransferPolicy else v.SchedulerConfig.Role.Fused):
        with pytest.raises(TypeError):
            setattr(obj, name, value)
    assert getattr(obj, name) is last


def test_role_member_is_not_its_value():
    config = v.SchedulerConfig()
    assert config.role == v.SchedulerConfig.Role.Fused
    assert config.role != 2
    config.role = 1
    assert config.role is v.SchedulerConfig.Role.D


class TokenSequence(Sequence):
    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class TextSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


@pytest.mark.parametrize("value", [(1, 2, 3), range(1, 4), TokenSequence([1, 2, 3])],
                         ids=["tuple", "range", "sequence"])
def test_list_parameters_take_any_sequence(value):
    request = v.RequestSpec()
    request.tokens = value
    assert request.tokens == [1, 2, 3]


@pytest.mark.parametrize("value", ["abc", b"abc", TextSubclass("abc"), BytesSubclass(b"abc"),
                                   {1, 2}, 5, None, iter([1, 2])],
                         ids=["str", "bytes", "str-subclass", "bytes-subclass", "set", "int",
                              "none", "iterator"])
def test_list_parameters_refuse_text_and_non_sequences(value):
    request = v.RequestSpec()
    request.tokens = [9]
    with pytest.raises(TypeError):
        request.tokens = value
    assert request.tokens == [9]


def test_list_of_str_parameters_refuse_a_str(scheduler):
    with pytest.raises(TypeError):
        scheduler.expand_prefix_keys("ab")
    with pytest.raises(TypeError):
        scheduler.register_storage_keys([0], "a", [0])
    with pytest.raises(TypeError):
        scheduler.prefix_hashes_for_tokens(b"\x01\x02")


def test_a_list_read_is_a_new_list_each_time():
    request = spec("r", [1, 2])
    tokens = request.tokens
    tokens.append(3)
    assert request.tokens == [1, 2]
    assert request.tokens is not request.tokens


def test_optional_window_round_trip():
    group = v.CacheGroupConfig()
    assert group.sliding_window_tokens is None
    group.sliding_window_tokens = 4096
    assert group.sliding_window_tokens == 4096
    group.sliding_window_tokens = None
    assert group.sliding_window_tokens is None
    with pytest.raises(TypeError):
        group.sliding_window_tokens = 2**31


def test_strings_cross_as_utf8():
    request = spec("réq-中", [1])
    assert request.request_id == "réq-中"
    with pytest.raises(TypeError):
        request.request_id = b"bytes"


# Check texts name the source relative to the project root, whichever machine built it.
CAPACITY_SOURCE = r"csrc/scheduler/capacity_model\.cpp"


class TestExceptionMapping:
    def test_invalid_configuration_is_a_value_error(self):
        with pytest.raises(ValueError, match="^Scheduler: prefix_granularity must be > 0$"):
            v.Scheduler(v.SchedulerConfig())
        with pytest.raises(ValueError,
                           match="^CacheGroupConfig: group_id must be non-empty$"):
            v.CacheGroupConfig().validate()
        with pytest.raises(ValueError,
                           match="^Cache group 'g': total_pages must include the null page$"):
            v.CacheGroupConfig("g", 16, 0).validate()

    @pytest.mark.parametrize("check", [
        lambda group: group.validate(),
        lambda group: v.Scheduler(make_config(groups=[group])),
        lambda group: v.CapacityModel(make_config(groups=[group])),
    ], ids=["validate", "Scheduler", "CapacityModel"])
    @pytest.mark.parametrize("group_id,shown", [("g\0a", r"g\\0a"), ("\0", r"\\0")],
                             ids=["inner-nul", "only-nul"])
    def test_a_group_id_with_a_nul_is_refused_by_name(self, check, group_id, shown):
        # Keys and texts made from C strings would cut such an id short.
        with pytest.raises(ValueError, match=f"^Cache group '{shown}': group_id must not "
                           "contain a NUL character$"):
            check(full_group(group_id))

    def test_capacity_model_checks(self):
        bad = make_config()
        bad.prefix_granularity = 0
        with pytest.raises(ValueError, match="^Scheduler: prefix_granularity must be > 0$"):
            v.CapacityModel(bad)
        model = v.CapacityModel(make_config())
        with pytest.raises(RuntimeError,
                           match="^single-request token limit must be non-negative at "
                           rf"{CAPACITY_SOURCE}:\d+ in "):
            model.single_request_group_pages(-1)
        with pytest.raises(RuntimeError,
                           match="^page demand requires one entry per cache group at "
                           rf"{CAPACITY_SOURCE}:\d+ in "):
            model.lcm_blocks_needed_for([1, 2])
        with pytest.raises(ValueError):
            model.concurrent_group_pages(-1, 16)

    def test_unknown_group_is_an_index_error(self, scheduler):
        with pytest.raises(IndexError, match="^Scheduler: unknown cache group 'nope'$"):
            scheduler.cache_group_total_pages("nope")
        with pytest.raises(IndexError, match="^Scheduler: unknown cache group 'nope'$"):
            scheduler.cache_group_available_pages("nope")

    def test_protocol_violation_is_a_runtime_error(self, scheduler):
        scheduler.submit_requests([spec("a", range(20))])
        finish = v.ForwardEvent.Finish()
        finish.request_id = "a"
        with raises_text(RuntimeError, "FSM transition invalid: "
                         "event=vantrel::fsm::FinishEvent; state=vantrel::fsm::Submitted"):
            scheduler.advance(v.ExecutionEvent().add_event(finish))
        assert scheduler.waiting_size() == 1

    @pytest.mark.parametrize("operation", ["register_storage_keys", "unregister_storage_keys"])
    @pytest.mark.parametrize("lists", [([0, 0], ["a", "b"], [0, 0, 0]), ([0, 0], ["a"], [0, 0]),
                                       ([0], ["a"], [])])
    def test_storage_key_lists_must_be_aligned(self, scheduler, operation, lists):
        with pytest.raises(ValueError, match=f"^{operation} requires aligned "
                           "group/hash/offset lists$"):
            getattr(scheduler, operation)(*lists)

    def test_storage_key_conversions_and_checks(self):
        scheduler = v.Scheduler(make_config(host_pages=17, enable_l3_storage=True))
        with pytest.raises(TypeError):
            scheduler.register_storage_keys([-1], ["a" * 64], [0])
        with pytest.raises(RuntimeError, match="^storage key group id out of range at "
                           r"csrc/cache/coordinator/storage_keys\.cpp:\d+ in "):
            scheduler.register_storage_keys([5], ["a" * 64], [0])
        # A negative offset passes the binding; the coordinator decides.
        scheduler.unregister_storage_keys([0], ["a" * 64], [-1])


class TestSubmission:
    def test_a_list_with_a_non_spec_submits_nothing(self, scheduler):
        with pytest.raises(TypeError):
            scheduler.submit_requests([spec("a", [1, 2]), 3])
        assert scheduler.waiting_size() == 0
        assert scheduler.request_token_size("a") == -1

    def test_a_failing_spec_submits_nothing(self, scheduler):
        specs = [spec("a", [1, 2]), spec("b", [3]), spec("c", [])]
        with raises_text(ValueError, "Scheduler: request tokens must be non-empty"):
            scheduler.submit_requests(specs)
        assert scheduler.waiting_size() == 0
        with raises_text(ValueError, "Scheduler: duplicate request id 'a'"):
            scheduler.submit_requests([spec("a", [1]), spec("a", [2])])
        scheduler.submit_requests(tuple(specs[:2]))
        assert scheduler.waiting_size() == 2
        assert scheduler.request_token_size("a") == 2

    def test_specs_are_copied(self, scheduler):
        request = spec("a", [1, 2, 3])
        scheduler.submit_requests([request])
        request.tokens = [1]
        request.request_id = "b"
        assert scheduler.request_token_size("a") == 3
        assert scheduler.request_token_size("b") == -1
