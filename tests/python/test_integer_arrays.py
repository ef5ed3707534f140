"""Integer arrays given where a list of ints is taken: one-dimensional integer buffers are read
directly, and every answer (the values, what is refused, the error) is the one the same elements
get one by one."""

import array
import ctypes
import mmap
import subprocess
import sys

import numpy as np
import pytest

import vantrel_scheduler_ext as v
from conftest import make_config

I32 = (-2**31, 2**31 - 1)
U32 = (0, 2**32 - 1)
I64 = (-2**63, 2**63 - 1)

DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
          "longlong", "ulonglong"]  # the last two export their own buffer formats ("q", "Q")
BOUNDARIES = [0, 1, -1, 127, -128, 128, 255, 256, 2**15 - 1, -2**15, 2**16 - 1, 2**31 - 1,
              -2**31, 2**31, -2**31 - 1, 2**32 - 1, 2**32, 2**63 - 1, -2**63, 2**63, 2**64 - 1]


def representable(dtype):
    info = np.iinfo(dtype)
    return [value for value in BOUNDARIES if info.min <= value <= info.max]


@pytest.fixture(scope="module")
def scheduler():
    return v.Scheduler(make_config(host_pages=17, enable_l3_storage=True))


@pytest.fixture(scope="module")
def model():
    return v.CapacityModel(make_config())


def tokens(_, x):
    request = v.RequestSpec()
    request.tokens = x
    return request.tokens


def candidates(_, x):
    result = v.ForwardEvent.ExtendResult()
    result.spec_candidate_ids = x
    return result.spec_candidate_ids


def prefix_hashes(fixtures, x):
    return fixtures["scheduler"].prefix_hashes_for_tokens(x)


def group_ids(fixtures, x):
    n = len(x)
    return fixtures["scheduler"].unregister_storage_keys(x, ["a" * 64] * n, [0] * n)


def page_offsets(fixtures, x):
    n = len(x)
    return fixtures["scheduler"].unregister_storage_keys([0] * n, ["a" * 64] * n, x)


def group_pages(fixtures, x):
    return fixtures["model"].lcm_blocks_needed_for(x)


# Every integer-list parameter type there is, with the range its elements must lie in.
TARGETS = [(tokens, I32), (candidates, I32), (prefix_hashes, I32), (page_offsets, I32),
           (group_ids, U32), (group_pages, I64)]
TARGET_IDS = [target.__name__ for target, _ in TARGETS]


@pytest.fixture
def fixtures(scheduler, model):
    return {"scheduler": scheduler, "model": model}


def outcome(target, fixtures, x):
    """What the caller sees: the result, or the exception (its text too, but for the
    conversion's own TypeError, whose text names the argument's type)."""
    try:
        return ("ok", target(fixtures, x))
    except TypeError:
        return (TypeError, None)
    except Exception as error:  # the operation's own checks, after the conversion
        return (type(error), str(error))


def element_by_element(target, fixtures, x):
    """The answer for the same elements taken one by one from a tuple."""
    try:
        elements = tuple(x)
    except Exception:
        return (TypeError, None)
    return outcome(target, fixtures, elements)


@pytest.mark.parametrize("target,bounds", TARGETS, ids=TARGET_IDS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_each_value_is_taken_or_refused_by_the_target_range(fixtures, target, bounds, dtype):
    low, high = bounds
    for value in representable(dtype):
        seen = outcome(target, fixtures, np.array([value], dtype=dtype))
        assert seen == outcome(target, fixtures, [value]), value
        assert (seen[0] is not TypeError) == (low <= value <= high), value


def every_second(a, filler):
    whole = np.full(2 * len(a), filler, dtype=a.dtype)
    whole[::2] = a
    return whole[::2]


def every_third_backwards(a, filler):
    whole = np.full(3 * len(a), filler, dtype=a.dtype)
    whole[::-3] = a
    return whole[::-3]


def reversed_view(a, _):
    return a[::-1].copy()[::-1]


def column(a, filler):
    table = np.full((len(a), 3), filler, dtype=a.dtype)
    table[:, 1] = a
    return table[:, 1]


def unaligned_field(a, filler):
    records = np.zeros(len(a), dtype=np.dtype([("pad", "u1"), ("x", a.dtype), ("y", a.dtype)]))
    records["x"] = a
    records["y"] = filler
    return records["x"]


def read_only(a, _):
    a = a.copy()
    a.flags.writeable = False
    return a


# Views of the values whose memory holds other values between and around them: the dtype's
# largest, out of range for narrower targets, must not be read.
LAYOUTS = [lambda a, _: a, every_second, every_third_backwards, reversed_view, column,
           unaligned_field, read_only]
LAYOUT_IDS = ["contiguous", "every-second", "every-third-backwards", "reversed", "column",
              "unaligned-field", "read-only"]


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_any_stride_reads_exactly_the_viewed_values(fixtures, layout, dtype):
    values = [value for value in representable(dtype) if I32[0] <= value <= I32[1]]
    filler = np.iinfo(dtype).max
    view = layout(np.array(values, dtype=dtype), filler)
    assert view.ndim == 1 and view.tolist() == values
    assert tokens(fixtures, view) == values
    assert tokens(fixtures, view[:0]) == []
    for target, _ in TARGETS:
        assert outcome(target, fixtures, view) == outcome(target, fixtures, values)
    refused = [value for value in representable(dtype) if not I32[0] <= value <= I32[1]]
    if refused:
        view = layout(np.array([1, refused[-1], 2], dtype=dtype), 0)
        with pytest.raises(TypeError):
            tokens(fixtures, view)


class Iterates7(np.ndarray):
    def __iter__(self):
        return iter([7] * len(self))


class PlainSubclass(np.ndarray):
    pass


def released_view():
    view = memoryview(bytearray(b"\x01"))
    view.release()
    return view


def anonymous_map():
    mapped = mmap.mmap(-1, 4)
    mapped.write(b"\x01\x02\x03\xff")
    return mapped


# Arrays and buffers beside the plain integer ones, each with the answer it gets.
OTHER_INPUTS = [
    ("bool", lambda: np.array([True, False]), TypeError),
    ("bool-empty", lambda: np.array([], dtype=bool), []),
    ("float-integral", lambda: np.array([1.0, 2.0]), TypeError),
    ("float-empty", lambda: np.zeros(0), []),
    ("float16", lambda: np.array([1, 2], dtype=np.float16), TypeError),
    ("complex", lambda: np.array([1, 2], dtype=np.complex64), TypeError),
    ("object-ints", lambda: np.array([1, 2], dtype=object), [1, 2]),
    ("object-numpy-ints", lambda: np.array([np.int64(1), np.uint8(2)], dtype=object), [1, 2]),
    ("object-out-of-range", lambda: np.array([1, 2**31], dtype=object), TypeError),
    ("str", lambda: np.array(["1", "2"]), TypeError),
    ("bytes", lambda: np.array([b"1"]), TypeError),
    ("datetime", lambda: np.array([1, 2], dtype="datetime64[s]"), TypeError),
    ("timedelta", lambda: np.array([1, 2], dtype="timedelta64[s]"), TypeError),
    ("record", lambda: np.zeros(2, dtype=[("a", "i4"), ("b", "i4")]), TypeError),
    ("zero-dimensional", lambda: np.array(5, dtype=np.int32), TypeError),
    ("numpy-scalar", lambda: np.int32(5), TypeError),
    ("two-dimensional", lambda: np.arange(6, dtype=np.int32).reshape(2, 3), TypeError),
    ("one-column", lambda: np.arange(3, dtype=np.int32).reshape(3, 1), TypeError),
    ("no-rows", lambda: np.zeros((0, 3), dtype=np.int32), []),
    ("empty-rows", lambda: np.zeros((3, 0), dtype=np.int32), TypeError),
    ("big-endian", lambda: np.array([1, -2, 2**31 - 1], dtype=">i4"), [1, -2, 2**31 - 1]),
    ("big-endian-reversed", lambda: np.array([1, 2, 3], dtype=">u8")[::-1], [3, 2, 1]),
    ("big-endian-out-of-range", lambda: np.array([2**31], dtype=">i8"), TypeError),
    ("masked", lambda: np.ma.array([1, 2, 3], mask=[0, 1, 0], dtype=np.int32), TypeError),
    ("masked-nothing", lambda: np.ma.array([1, 2, 3], dtype=np.int32), [1, 2, 3]),
    ("subclass", lambda: np.array([1, 2], dtype=np.int16).view(PlainSubclass), [1, 2]),
    ("subclass-iterating-otherwise",
     lambda: np.array([1, 2**40], dtype=np.int64).view(Iterates7), [7, 7]),
    ("array-int", lambda: array.array("i", [1, -2, 2**31 - 1]), [1, -2, 2**31 - 1]),
    ("array-unsigned-high", lambda: array.array("I", [2**31]), TypeError),
    ("array-long-long-low", lambda: array.array("q", [-2**31 - 1]), TypeError),
    ("array-double", lambda: array.array("d", [1.0]), TypeError),
    ("bytearray", lambda: bytearray(b"\x01\xff"), [1, 255]),
    ("memoryview-backwards", lambda: memoryview(array.array("h", [1, 2, 3, 4, 5]))[::-2],
     [5, 3, 1]),
    ("memoryview-numpy-column",
     lambda: memoryview(np.arange(12, dtype=np.uint32).reshape(4, 3)[:, 1]), [1, 4, 7, 10]),
    ("memoryview-at-native",
     lambda: memoryview(np.array([-1, 5], dtype=np.int64)).cast("B").cast("@q"), [-1, 5]),
    ("memoryview-size", lambda: memoryview(bytes(8) + b"\xff" * 8).cast("N"), TypeError),
    ("memoryview-bool", lambda: memoryview(b"\x01\x00").cast("?"), [1, 0]),
    ("memoryview-char", lambda: memoryview(b"ab").cast("c"), TypeError),
    ("memoryview-pointer", lambda: memoryview(bytes(8)).cast("P"), [0]),
    ("memoryview-two-dimensional", lambda: memoryview(bytes(16)).cast("i", (2, 2)), TypeError),
    ("memoryview-zero-dimensional", lambda: memoryview(bytes(4)).cast("i", ()), TypeError),
    ("memoryview-big-endian", lambda: memoryview(np.array([1], dtype=">i4")), TypeError),
    ("memoryview-released", released_view, TypeError),
    ("ctypes", lambda: (ctypes.c_int * 3)(1, 2, 3), [1, 2, 3]),
    # ctypes gives its buffers an explicit byte order ("<i"), which a memoryview cannot iterate.
    ("memoryview-ctypes", lambda: memoryview((ctypes.c_int * 3)(1, 2, 3)), TypeError),
    ("mmap", anonymous_map, TypeError),
]


@pytest.mark.parametrize("make,expected", [case[1:] for case in OTHER_INPUTS],
                         ids=[case[0] for case in OTHER_INPUTS])
def test_other_arrays_and_buffers_get_the_answer_of_their_elements(fixtures, make, expected):
    seen = outcome(tokens, fixtures, make())
    assert seen == element_by_element(tokens, fixtures, make())
    assert seen == ((TypeError, None) if expected is TypeError else ("ok", expected))


# Per parameter type, an integer array that it refuses, a call that passes it, and the types
# that the error names.
REFUSALS = [
    ("tokens", np.array([2**31], dtype=np.uint32), tokens, "RequestSpec, ndarray"),
    ("spec_candidate_ids", np.array([-2**31 - 1], dtype=np.int64), candidates,
     "ForwardEvent.ExtendResult, ndarray"),
    ("prefix_hashes_for_tokens", np.array([5, 2**63], dtype=np.uint64)[::-1], prefix_hashes,
     "Scheduler, ndarray"),
    ("register_storage_keys", np.array([-1], dtype=np.int8),
     lambda f, x: f["scheduler"].register_storage_keys(x, ["a" * 64], [0]),
     "Scheduler, ndarray, list, list"),
    ("register_storage_keys", np.array([2**32 - 1], dtype=np.uint32),
     lambda f, x: f["scheduler"].register_storage_keys([0], ["a" * 64], x),
     "Scheduler, list, list, ndarray"),
    ("lcm_blocks_needed_for", np.array([2**63], dtype=np.uint64), group_pages,
     "CapacityModel, ndarray"),
]


@pytest.mark.parametrize("name,refused,call,invoked", REFUSALS,
                         ids=["tokens", "spec_candidate_ids", "prefix_hashes_for_tokens",
                              "group_ids", "page_offsets", "lcm_blocks_needed_for"])
def test_an_out_of_range_array_gets_the_conversion_error_of_any_refused_array(
        fixtures, name, refused, call, invoked):
    with pytest.raises(TypeError) as out_of_range:
        call(fixtures, refused)
    with pytest.raises(TypeError) as floats:
        call(fixtures, np.array([1.0] * len(refused)))
    text = str(out_of_range.value)
    assert text == str(floats.value)
    assert text.startswith(f"{name}(): incompatible function arguments. ")
    assert text.endswith(f"\n\nInvoked with types: vantrel_scheduler_ext.{invoked}")


def test_a_refused_array_leaves_the_property_as_it_was():
    request = v.RequestSpec()
    request.tokens = np.array([4, 5], dtype=np.int16)
    with pytest.raises(TypeError):
        request.tokens = np.array([1, 2**31], dtype=np.int64)
    assert request.tokens == [4, 5]


@pytest.mark.parametrize("dtype", ["int32", "uint16", "int64"])
def test_prefix_hashes_of_an_array_are_those_of_its_list(scheduler, dtype):
    values = [(i * 7919) % 30000 for i in range(100)]
    expected = scheduler.prefix_hashes_for_tokens(values)
    assert len(expected) == 100 // 16
    assert scheduler.prefix_hashes_for_tokens(np.array(values, dtype=dtype)) == expected
    backwards = np.array(values[::-1], dtype=dtype)[::-1]
    assert scheduler.prefix_hashes_for_tokens(backwards) == expected


def test_reading_a_buffer_lets_it_go_again():
    data = bytearray(b"\x01\x02")
    view = memoryview(data)
    assert tokens(None, view) == [1, 2]
    view.release()  # raises BufferError while a buffer taken from the view is held
    assert tokens(None, data) == [1, 2]
    data.append(3)  # likewise for a buffer taken from the bytearray
    tokens_array = np.arange(5, dtype=np.int32)
    before = sys.getrefcount(tokens_array)
    for _ in range(100):
        tokens(None, tokens_array)
    assert sys.getrefcount(tokens_array) == before


def test_other_buffers_do_not_import_numpy():
    script = """if True:
        import array, sys
        import vantrel_scheduler_ext as v
        request = v.RequestSpec()
        request.tokens = array.array("i", [1, 2])
        request.tokens = memoryview(bytearray(b"\\x03"))
        print(request.tokens, "numpy" in sys.modules)
    """
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[3] False\n"
