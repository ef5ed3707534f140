#pragma once

// Conversion of std::vector arguments and results. The library's own list conversion accepts
// subclasses of str and bytes as sequences of characters or of small ints; a list parameter here
// takes any sequence but those. Include this instead of <nanobind/stl/vector.h>.

#include <nanobind/nanobind.h>
#include <nanobind/stl/detail/nb_list.h>

#include <type_traits>
#include <vector>

#include "integer_buffer.h"

namespace nanobind::detail {

template <typename Type, typename Alloc>
struct type_caster<std::vector<Type, Alloc>> : list_caster<std::vector<Type, Alloc>, Type> {
  using Base = list_caster<std::vector<Type, Alloc>, Type>;

  static constexpr bool kIntegers =
      std::is_integral_v<Type> && !std::is_same_v<Type, bool> && !is_std_char_v<Type>;

  // The stubs name the sequences taken with a protocol that str and bytes fail (defined by the
  // stub patterns), so that type checkers refuse them too. A one-dimensional integer NumPy array
  // is a sequence of ints as well, and the stubs say so: token lists often come from arrays.
  static constexpr auto Name = [] {
    if constexpr (kIntegers) {
      return io_name(
          "vantrel_scheduler_ext._SequenceNotStr[int] | numpy.typing.NDArray[numpy.integer]",
          "list[int]");
    } else {
      return io_name("vantrel_scheduler_ext._SequenceNotStr", "list") + const_name("[") +
             make_caster<Type>::Name + const_name("]");
    }
  }();

  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (isinstance<str>(src) || isinstance<bytes>(src)) {
      return false;
    }
    if constexpr (kIntegers) {
      switch (vantrel::python::ReadIntegerBuffer(src.ptr(), (flags & cast_flags::convert) != 0,
                                                 this->value)) {
        case vantrel::python::BufferRead::kRead:
          return true;
        case vantrel::python::BufferRead::kOutOfRange:
          return false;
        case vantrel::python::BufferRead::kNotTaken:
          break;
      }
    }
    return Base::from_python(src, flags, cleanup);
  }
};

}  // namespace nanobind::detail
