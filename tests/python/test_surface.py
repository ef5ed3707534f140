"""What import creates: names, order, constructors, read-only properties, keywords, docstrings."""

import ast
import enum
import inspect
import os
import subprocess
import sys

import pytest

import vantrel_scheduler_ext as v
from conftest import make_config, spec
from serving import event_of, extend, forward_event

MODULE_NAMES = ["KVEvent", "SchedulerConfig", "CacheRetention", "CacheGroupFamily",
                "CacheTransferPolicy", "CacheGroupConfig", "CapacityModel", "RequestSpec",
                "ForwardEvent", "PD", "Cache", "ExecutionEvent", "Forward", "ExecutionPlan",
                "Scheduler"]

SUBMODULE_NAMES = {
    "KVEvent": ["BlockStored", "BlockRemoved"],
    "ForwardEvent": ["ExtendResult", "Finish", "Abort", "Retract", "UpdateReserveNumTokens"],
    "PD": ["BootstrappedEvent", "FailedEvent", "SucceededEvent", "RemotePrefillDoneEvent"],
    "Cache": ["WriteBackDoneEvent", "LoadBackDoneEvent", "LoadBackOp", "WriteBackOp"],
    "Forward": ["Batch"],
}


def public_names(namespace) -> list[str]:
    return [name for name in vars(namespace) if not name.startswith("__")]


def test_module_docstring_and_names_in_creation_order():
    assert v.__doc__ == "Vantrel scheduler bindings"
    assert public_names(v) == MODULE_NAMES


@pytest.mark.parametrize("submodule", sorted(SUBMODULE_NAMES))
def test_submodules_are_registered_and_hold_their_classes_in_order(submodule):
    module = getattr(v, submodule)
    assert sys.modules[f"vantrel_scheduler_ext.{submodule}"] is module
    assert public_names(module) == SUBMODULE_NAMES[submodule]


def test_submodule_imports_by_dotted_name_in_a_fresh_interpreter():
    code = ("import vantrel_scheduler_ext, importlib;"
            "m = importlib.import_module('vantrel_scheduler_ext.Cache');"
            "print(m.LoadBackOp.__name__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "LoadBackOp"


PROPERTIES = {
    v.SchedulerConfig: ["prefix_granularity", "max_scheduled_tokens", "max_batch_size",
                        "decode_input_tokens", "overlap_schedule_depth", "role",
                        "num_device_pages", "num_host_pages", "cache_groups", "disable_l2_cache",
                        "enable_l3_storage", "enable_kv_cache_events",
                        "enable_mixed_prefill_decode", "disable_prefix_cache",
                        "prefix_replay_tokens"],
    v.CacheGroupConfig: ["group_id", "block_granularity", "total_pages",
                         "cache_blocks_per_lcm_block", "shard_count", "retention",
                         "sliding_window_tokens", "replayable", "family", "transfer_policy"],
    v.CapacityModel: ["num_groups"],
    v.RequestSpec: ["request_id", "tokens", "max_new_tokens"],
    v.ForwardEvent.ExtendResult: ["request_id", "tokens", "spec_candidate_ids"],
    v.ForwardEvent.Finish: ["request_id"],
    v.ForwardEvent.Abort: ["request_id"],
    v.ForwardEvent.Retract: ["request_id"],
    v.ForwardEvent.UpdateReserveNumTokens: ["request_id",
                                            "reserve_num_tokens_in_next_schedule_event"],
    v.Cache.WriteBackDoneEvent: ["op_id"],
    v.Cache.LoadBackDoneEvent: ["op_id", "success"],
    v.PD.BootstrappedEvent: ["request_id"],
    v.PD.FailedEvent: ["request_id"],
    v.PD.SucceededEvent: ["request_id"],
    v.PD.RemotePrefillDoneEvent: ["request_id", "bootstrap_token"],
    v.ExecutionEvent: [],
    v.KVEvent.BlockStored: ["kind", "block_hashes", "parent_block_hash", "token_ids",
                            "block_size"],
    v.KVEvent.BlockRemoved: ["kind", "block_hashes"],
    v.ExecutionPlan: ["forward", "cache", "remote_decode", "remote_prefill", "pages_to_zero"],
    v.Forward.Batch: ["request_ids", "request_pool_indices", "input_lengths", "input_ids",
                      "shifted_input_ids", "extend_prefix_lens", "extend_replay_lens",
                      "prefill_lengths", "decode_input_ids", "spec_candidate_ids",
                      "block_tables"],
    v.Cache.LoadBackOp: ["op_ids", "group_ids", "src_pages", "dst_pages", "content_hashes",
                         "page_offsets", "prefetch_from_storage"],
    v.Cache.WriteBackOp: ["op_ids", "group_ids", "src_pages", "dst_pages", "content_hashes",
                          "page_offsets", "source_pinned"],
    v.Scheduler: [],
}

READ_ONLY = {
    v.CapacityModel, v.KVEvent.BlockStored, v.KVEvent.BlockRemoved, v.ExecutionPlan,
    v.Forward.Batch, v.Cache.LoadBackOp, v.Cache.WriteBackOp,
}

METHODS = {
    v.CacheGroupConfig: ["validate"],
    v.CapacityModel: ["single_request_group_pages", "concurrent_group_pages",
                      "lcm_blocks_needed_for", "max_single_request_tokens"],
    v.ExecutionEvent: ["add_event"],
    v.Forward.Batch: ["block_tables_arrays", "num_extends"],
    v.Scheduler: ["submit_requests", "next_execution_plan", "advance", "drain_kv_events",
                  "bootstrapping_size", "waiting_size", "decoding_size", "prefilling_size",
                  "remote_prefilling_size", "pd_transfer_size", "pd_transfer_pinned",
                  "available_lcm_blocks", "empty_lcm_blocks", "active_lcm_blocks",
                  "request_token_size", "max_single_request_tokens", "clear_l1_cache",
                  "clear_cache", "can_clear_cache", "cache_group_total_pages",
                  "cache_group_available_pages", "prefix_hashes_for_tokens",
                  "waiting_prefix_hashes", "expand_prefix_keys", "register_storage_keys",
                  "unregister_storage_keys"],
}


@pytest.mark.parametrize("cls", list(PROPERTIES), ids=lambda c: c.__qualname__)
def test_class_members_in_definition_order(cls):
    names = public_names(cls)
    expected = PROPERTIES[cls] + METHODS.get(cls, [])
    if cls is v.SchedulerConfig:
        expected = ["Role"] + expected
    assert names == expected
    for name in PROPERTIES[cls]:
        assert isinstance(vars(cls)[name], property)


READ_ONLY_IDS = {v.PD.BootstrappedEvent, v.PD.FailedEvent, v.PD.SucceededEvent,
                 v.PD.RemotePrefillDoneEvent}


def read_only_case(cls, name):
    return cls in READ_ONLY or (cls in READ_ONLY_IDS and name == "request_id")


@pytest.mark.parametrize(
    "cls,name", [(c, n) for c, names in PROPERTIES.items() for n in names],
    ids=lambda x: getattr(x, "__qualname__", x))
def test_properties_are_read_only_exactly_where_listed(cls, name):
    assert (vars(cls)[name].fset is None) == read_only_case(cls, name)


@pytest.fixture(scope="module")
def one_of_each() -> dict:
    """An object of every class with properties; those without a constructor come out of two
    short runs, one loading a prompt from outside storage, one writing pages back."""
    loads = v.Scheduler(make_config(host_pages=33, enable_l3_storage=True,
                                    enable_kv_cache_events=True))
    prompt = list(range(300, 350))
    loads.register_storage_keys(*loads.expand_prefix_keys(loads.prefix_hashes_for_tokens(prompt)))
    loads.submit_requests([spec("a", prompt, 2)])
    plan = loads.next_execution_plan()
    (load,) = plan.cache
    (batch,) = plan.forward
    loads.advance(event_of(v.Cache.LoadBackDoneEvent(load.op_ids[0], True), extend("a", [1]),
                           forward_event(v.ForwardEvent.Finish, "a")))
    loads.next_execution_plan()
    stored = loads.drain_kv_events()[0]
    assert loads.clear_l1_cache()
    removed = loads.drain_kv_events()[0]
    writes = v.Scheduler(make_config(device_pages=9, host_pages=33))
    writes.submit_requests([spec("b", range(40), 2)])
    writes.next_execution_plan()
    writes.advance(event_of(extend("b", [1])))
    (write,) = writes.next_execution_plan().cache
    made = [stored, removed, batch, load, write, v.CapacityModel(make_config()), plan,
            v.Cache.LoadBackDoneEvent(1, True), v.PD.RemotePrefillDoneEvent("a", 1)]
    made += [cls("a") for cls in (v.PD.BootstrappedEvent, v.PD.FailedEvent, v.PD.SucceededEvent)]
    objects = {type(obj): obj for obj in made}
    return {cls: objects[cls] if cls in objects else cls()
            for cls, names in PROPERTIES.items() if names}


@pytest.mark.parametrize(
    "cls,name", [(c, n) for c, names in PROPERTIES.items() for n in names],
    ids=lambda x: getattr(x, "__qualname__", x))
def test_property_errors_name_the_property(one_of_each, cls, name):
    obj = one_of_each[cls]
    if read_only_case(cls, name):
        with pytest.raises(AttributeError, match=f"^property '{name}' of '{cls.__qualname__}' "
                           "object has no setter$"):
            setattr(obj, name, getattr(obj, name))
    else:
        with pytest.raises(TypeError, match=f"^{name}\\(\\): incompatible function arguments"):
            setattr(obj, name, object())


NO_CONSTRUCTOR = [v.KVEvent.BlockStored, v.KVEvent.BlockRemoved, v.Forward.Batch,
                  v.Cache.LoadBackOp, v.Cache.WriteBackOp]


@pytest.mark.parametrize("cls", NO_CONSTRUCTOR, ids=lambda c: c.__qualname__)
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("make", [
    lambda: v.Cache.LoadBackDoneEvent(),
    lambda: v.Cache.WriteBackDoneEvent(3),
    lambda: v.PD.BootstrappedEvent(),
    lambda: v.PD.FailedEvent(),
    lambda: v.PD.SucceededEvent(),
    lambda: v.PD.RemotePrefillDoneEvent("a"),
    lambda: v.SchedulerConfig(1),
    lambda: v.CapacityModel(),
    lambda: v.Scheduler(),
    lambda: v.ExecutionPlan(1),
], ids=["LoadBackDone()", "WriteBackDone(3)", "Bootstrapped()", "Failed()", "Succeeded()",
        "RemotePrefillDone(id)", "SchedulerConfig(1)", "CapacityModel()", "Scheduler()",
        "ExecutionPlan(1)"])
def test_constructors_that_do_not_exist(make):
    with pytest.raises(TypeError):
        make()


def test_constructors_take_keywords():
    assert v.Cache.LoadBackDoneEvent(op_id=3, success=True).op_id == 3
    assert v.PD.SucceededEvent(request_id="a").request_id == "a"
    done = v.PD.RemotePrefillDoneEvent(request_id="a", bootstrap_token=5)
    assert (done.request_id, done.bootstrap_token) == ("a", 5)
    group = v.CacheGroupConfig(group_id="g", block_granularity=16, total_pages=9,
                               retention=v.CacheRetention.SlidingWindow,
                               sliding_window_tokens=64, family=v.CacheGroupFamily.History,
                               cache_blocks_per_lcm_block=2,
                               transfer_policy=v.CacheTransferPolicy.FullSuffix, shard_count=2,
                               replayable=True)
    assert (group.cache_blocks_per_lcm_block, group.shard_count, group.replayable) == (2, 2, True)
    model = v.CapacityModel(config=make_config())
    assert model.max_single_request_tokens(usable_lcm_blocks=4) == \
        model.max_single_request_tokens(4)
    assert model.single_request_group_pages(token_limit=33) == [3]
    assert model.concurrent_group_pages(max_total_tokens=64, max_context_len=32) == \
        model.concurrent_group_pages(64, 32)
    assert model.lcm_blocks_needed_for(group_pages=[3]) == model.lcm_blocks_needed_for([3])


def test_scheduler_methods_take_keywords(scheduler):
    event = v.ExecutionEvent()
    assert event.add_event(event=v.ForwardEvent.Abort()) is event
    scheduler.advance(event=event)
    assert scheduler.pd_transfer_pinned(request_id="none") is False
    assert scheduler.request_token_size(id="none") == -1
    assert scheduler.cache_group_total_pages(group_id="full") == 1 + 4096
    assert scheduler.cache_group_available_pages(group_id="full") == 64
    assert scheduler.prefix_hashes_for_tokens(tokens=list(range(17))) == \
        scheduler.prefix_hashes_for_tokens(list(range(17)))
    assert scheduler.expand_prefix_keys(content_hashes=[]) == ([], [], [])
    scheduler.register_storage_keys(group_ids=[], content_hashes=[], page_offsets=[])
    scheduler.unregister_storage_keys(group_ids=[], content_hashes=[], page_offsets=[])
    scheduler.submit_requests(request_specs=[])
    v.Scheduler(config=make_config())


COUNTER_DOCS = {
    "bootstrapping_size": "Count requests waiting for their PD bootstrap handshake.",
    "waiting_size": "Count Submitted and Retracted requests awaiting admission or readmission.",
    "decoding_size": "Count requests in the Decoding FSM state.",
    "prefilling_size":
        "Count local/remote prefills, PrefillAwaitingResult, and PrefillDone requests.",
    "remote_prefilling_size":
        "Count RemotePrefilling requests; these are also included in prefilling_size().",
    "pd_transfer_size":
        "Count requests with PD-pinned pages; this resource count overlaps lifecycle states.",
}


def own_docstring(function) -> str:
    # The library renders the signature as the docstring's first line.
    signature, _, rest = function.__doc__.partition("\n")
    assert signature.startswith(function.__name__ + "(")
    return rest.strip()


def test_the_module_and_the_six_counters_keep_their_texts():
    assert v.__doc__ == "Vantrel scheduler bindings"
    for name, doc in COUNTER_DOCS.items():
        assert own_docstring(getattr(v.Scheduler, name)) == doc


def classes() -> list[type]:
    found = [v.SchedulerConfig.Role]
    for namespace in [v] + [getattr(v, s) for s in SUBMODULE_NAMES]:
        found += [m for m in vars(namespace).values() if isinstance(m, type)]
    return found


def stub_docstrings() -> dict[tuple[str, str], str | None]:
    """The docstring of every class and function of the installed stubs, and of each file, by
    (file, qualified name); property setters, whose text is the getter's, are left out, and
    overloads share one entry, which holds a text only if each of them has one."""
    root = os.path.join(os.path.dirname(v.__file__), "vantrel_scheduler_ext-stubs")
    found: dict[tuple[str, str], str | None] = {}

    def visit(file, node, prefix):
        for child in node.body:
            if not isinstance(child, (ast.ClassDef, ast.FunctionDef)) or any(
                    isinstance(d, ast.Attribute) and d.attr == "setter"
                    for d in child.decorator_list):
                continue
            key = (file, prefix + child.name)
            doc = ast.get_docstring(child)
            found[key] = doc if found.get(key, doc) else None
            if isinstance(child, ast.ClassDef):
                visit(file, child, key[1] + ".")

    for file in sorted(f for f in os.listdir(root) if f.endswith(".pyi")):
        with open(os.path.join(root, file), encoding="utf-8") as text:
            tree = ast.parse(text.read())
        found[(file, "")] = ast.get_docstring(tree)
        visit(file, tree, "")
    return found


def stub_key(cls: type, name: str = "") -> tuple[str, str]:
    file = cls.__module__.rpartition("vantrel_scheduler_ext")[2].lstrip(".") or "__init__"
    return file + ".pyi", ".".join(filter(None, [cls.__qualname__, name]))


def test_every_class_method_and_property_says_what_it_is_in_help_and_the_stubs():
    stubs = stub_docstrings()
    assert [key for key, doc in stubs.items() if not doc] == []
    assert stubs[("__init__.pyi", "")] == v.__doc__
    for submodule in SUBMODULE_NAMES:
        assert stubs[(submodule + ".pyi", "")] == getattr(v, submodule).__doc__
    for cls in classes():
        assert stubs[stub_key(cls)] == inspect.cleandoc(cls.__doc__)
        # Constructors included, but those of classes that have none.
        if cls not in NO_CONSTRUCTOR and not issubclass(cls, enum.Enum):
            assert stub_key(cls, "__init__") in stubs, cls
    for cls, names in PROPERTIES.items():
        for name in names:
            doc = vars(cls)[name].__doc__
            assert doc and stubs[stub_key(cls, name)] == inspect.cleandoc(doc)
    for cls, names in METHODS.items():
        for name in names:
            assert stubs[stub_key(cls, name)] == own_docstring(getattr(cls, name))


ENUMS = {
    v.SchedulerConfig.Role: [("P", 0), ("D", 1), ("Fused", 2)],
    v.CacheRetention: [("FullHistory", 0), ("SlidingWindow", 1)],
    v.CacheGroupFamily: [("History", 0), ("State", 1)],
    v.CacheTransferPolicy: [("Unspecified", 0), ("FullSuffix", 1), ("LatestSnapshot", 2)],
}


@pytest.mark.parametrize("cls", list(ENUMS), ids=lambda c: c.__qualname__)
def test_enumerations_are_plain_enums(cls):
    assert issubclass(cls, enum.Enum) and not issubclass(cls, int)
    assert [(m.name, m.value) for m in cls] == ENUMS[cls]
    for member in cls:
        assert member != member.value
        assert not isinstance(member, int)
    scope = v.SchedulerConfig if cls is v.SchedulerConfig.Role else v
    for name, _ in ENUMS[cls]:
        assert name not in vars(scope)
