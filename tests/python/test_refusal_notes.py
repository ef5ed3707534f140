"""A refused list names its refused entry: the exception of submit_requests and advance keeps
the scheduler's own type and text, and carries a note with the entry's place and request."""

import subprocess
import sys

import pytest

import vantrel_scheduler_ext as v
from conftest import full_group, make_config, raises_text, spec
from serving import event_of, extend, forward_event

Role = v.SchedulerConfig.Role

NOT_SUBMITTED = "No request of the list was submitted."


# The device holds 64 LCM blocks of 16 tokens: the largest request is 1,024 tokens.
@pytest.mark.parametrize("specs,error,text,note", [
    ([spec("a", [1]), spec("b", [2]), spec("c", [])], ValueError,
     "Scheduler: request tokens must be non-empty", "request_specs[2], request id 'c'"),
    ([spec("x", [1]), spec("y", [2]), spec("x", [3])], ValueError,
     "Scheduler: duplicate request id 'x'", "request_specs[2], request id 'x'"),
    ([spec("known", [1])], ValueError,
     "Scheduler: duplicate request id 'known'", "request_specs[0], request id 'known'"),
    ([spec("a", [1]), spec("big", range(1000), 25)], ValueError,
     "Scheduler: request token limit exceeds cache capacity",
     "request_specs[1], request id 'big'"),
    ([spec("", [1], -1)], ValueError,
     "Scheduler: max_new_tokens must be non-negative", "request_specs[0], request id ''"),
], ids=["empty-tokens", "id-twice", "known-id", "over-capacity", "negative-limit"])
def test_a_refused_spec_is_named_by_index_and_id(scheduler, specs, error, text, note):
    scheduler.submit_requests([spec("known", [9])])
    with raises_text(error, text) as refused:
        scheduler.submit_requests(specs)
    assert refused.value.__notes__ == [f"refused: {note}. {NOT_SUBMITTED}"]
    assert scheduler.waiting_size() == 1


def test_an_accepted_list_and_a_refused_conversion_carry_no_note(scheduler):
    scheduler.submit_requests([spec("a", [1]), spec("b", [2])])
    assert scheduler.waiting_size() == 2
    # A TypeError of the conversion comes before any spec is looked at.
    with pytest.raises(TypeError) as refused:
        scheduler.submit_requests([spec("c", [1]), 3])
    assert not hasattr(refused.value, "__notes__")


def decoding(scheduler: v.Scheduler, request_id: str) -> None:
    """Submits a request, answers its prefill and plans its first decode, left in flight."""
    scheduler.submit_requests([spec(request_id, range(20))])
    scheduler.next_execution_plan()
    scheduler.advance(event_of(extend(request_id, [7])))
    scheduler.next_execution_plan()


def reserve(request_id: str, tokens: int) -> v.ForwardEvent.UpdateReserveNumTokens:
    update = v.ForwardEvent.UpdateReserveNumTokens()
    update.request_id, update.reserve_num_tokens_in_next_schedule_event = request_id, tokens
    return update


# After each case: the tokens request 'a' gained and whether it was retracted (waiting).
@pytest.mark.parametrize("events,error,text,note,gained,retracted", [
    # An ignored event (no such request) is counted with the applied ones.
    (lambda: [extend("a", [8]), forward_event(v.ForwardEvent.Abort, "nobody"),
              forward_event(v.ForwardEvent.Finish, "w"), forward_event(v.ForwardEvent.Abort, "a")],
     RuntimeError, "FSM transition invalid: event=vantrel::fsm::FinishEvent; "
     "state=vantrel::fsm::Submitted",
     "event 2 of the ExecutionEvent (counting from 0), ForwardEvent.Finish for request 'w'. "
     "Applied: the 2 events before it. Not applied: this one and the 1 event after it.", 1, 0),
    (lambda: [reserve("a", -1), extend("a", [8])], ValueError,
     "UpdateReserveNumTokens requires a non-negative reserve",
     "event 0 of the ExecutionEvent (counting from 0), ForwardEvent.UpdateReserveNumTokens for "
     "request 'a'. Applied: none. Not applied: this one and the 1 event after it.", 0, 0),
    (lambda: [forward_event(v.ForwardEvent.Retract, "a"), v.PD.SucceededEvent("w")],
     RuntimeError, "PD SucceededEvent received in state Submitted",
     "event 1 of the ExecutionEvent (counting from 0), PD.SucceededEvent for request 'w'. "
     "Applied: the 1 event before it. Not applied: this one, the last.", 0, 1),
], ids=["finish-submitted", "negative-reserve", "succeeded-submitted"])
def test_a_refused_event_is_named_with_its_kind_and_what_was_applied(events, error, text, note,
                                                                     gained, retracted):
    scheduler = v.Scheduler(make_config())
    decoding(scheduler, "a")
    scheduler.submit_requests([spec("w", [1, 2, 3])])
    tokens = scheduler.request_token_size("a")
    with raises_text(error, text) as refused:
        scheduler.advance(event_of(*events()))
    assert refused.value.__notes__ == [f"refused: {note}"]
    # The events before the refused one stay applied; those after it are not looked at.
    assert scheduler.request_token_size("a") == tokens + gained
    assert scheduler.waiting_size() == 1 + retracted


def test_a_negative_first_token_is_named_on_the_decode_worker():
    group = full_group(transfer_policy=v.CacheTransferPolicy.FullSuffix)
    decode = v.Scheduler(make_config(role=Role.D, groups=[group]))
    decode.submit_requests([spec("x", range(30))])
    decode.advance(event_of(v.PD.BootstrappedEvent("x")))
    assert decode.next_execution_plan().remote_prefill.request_ids == ["x"]
    with raises_text(ValueError, "PD RemotePrefillDoneEvent requires a non-negative "
                     "bootstrap token") as refused:
        decode.advance(event_of(v.PD.BootstrappedEvent("x"), v.PD.RemotePrefillDoneEvent("x", -1)))
    assert refused.value.__notes__ == [
        "refused: event 1 of the ExecutionEvent (counting from 0), PD.RemotePrefillDoneEvent for "
        "request 'x'. Applied: the 1 event before it. Not applied: this one, the last."]


def test_the_note_shows_under_the_traceback():
    code = ("import vantrel_scheduler_ext as v\n"
            "s = v.RequestSpec()\n"
            "s.request_id = 'r7'\n"
            "c = v.SchedulerConfig()\n"
            "c.prefix_granularity, c.max_scheduled_tokens, c.max_batch_size = 16, 64, 4\n"
            "c.num_device_pages = 9\n"
            "c.cache_groups = [v.CacheGroupConfig('full', 16, 1)]\n"
            "v.Scheduler(c).submit_requests([s])\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-2:] == [
        "ValueError: Scheduler: request tokens must be non-empty",
        f"refused: request_specs[0], request id 'r7'. {NOT_SUBMITTED}"]
