#pragma once

// Reading a one-dimensional integer buffer (a NumPy token array, an array.array, a memoryview)
// straight into a vector of integers. Taken as a sequence, such an array makes one Python
// object per element and converts each in turn, about 25 times the cost of a list; the buffer
// holds the same values, and each is range-checked against the target type exactly as the
// element-by-element conversion checks it. Whatever this path does not take goes element by
// element, so what is accepted and refused does not depend on the path.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::python {

enum class BufferRead {
  kNotTaken,    // not an array this path reads: convert element by element
  kRead,        // the vector holds every element
  kOutOfRange,  // an element does not fit the target type: refused
};

namespace integer_buffer_detail {

namespace nb = nanobind;

// Whether `type` is exactly the class `name` of the already imported module `module`. Names
// alone could be imitated; a subclass may iterate otherwise than its buffer reads (a masked
// array yields its mask), so it is not taken either.
inline bool IsImportedClass(PyTypeObject* type, const char* module, const char* name) {
  PyObject* modules = PySys_GetObject("modules");
  PyObject* found = modules != nullptr && PyDict_Check(modules)
                        ? PyDict_GetItemString(modules, module)  // a module not imported: null
                        : nullptr;
  if (found == nullptr) {
    return false;
  }
  nb::object owner = nb::borrow(found);
  nb::object cls = nb::steal(PyObject_GetAttrString(owner.ptr(), name));
  if (!cls.is_valid()) {
    PyErr_Clear();
    return false;
  }
  return cls.ptr() == reinterpret_cast<PyObject*>(type);
}

enum class Exporter { kOther, kNumpyArray, kIntSequence };

// The exporters whose elements, taken as a sequence, are exactly the buffer's values: NumPy's
// as NumPy integer scalars, the others as Python ints.
inline Exporter ExporterOf(PyObject* src) {
  PyTypeObject* type = Py_TYPE(src);
  if (type->tp_as_buffer == nullptr || type->tp_as_buffer->bf_getbuffer == nullptr) {
    return Exporter::kOther;
  }
  if (type == &PyMemoryView_Type || type == &PyByteArray_Type) {
    return Exporter::kIntSequence;
  }
  std::string_view name = type->tp_name;
  if (name == "numpy.ndarray" && IsImportedClass(type, "numpy", "ndarray")) {
    return Exporter::kNumpyArray;
  }
  if (name == "array.array" && IsImportedClass(type, "array", "array")) {
    return Exporter::kIntSequence;
  }
  return Exporter::kOther;
}

struct ElementType {
  bool is_signed = false;
  Py_ssize_t size = 0;  // 0: not a native integer format
};

// Native integer formats only ("i" or "@i"): a memoryview refuses to iterate over any other
// ("<i", ">i", "=i"), and NumPy's non-native byte orders are rare enough to go element by
// element.
inline ElementType ElementTypeOf(const char* format) {
  std::string_view text = format == nullptr ? "B" : format;
  if (text.size() == 2 && text[0] == '@') {
    text.remove_prefix(1);
  }
  if (text.size() != 1) {
    return {};
  }
  struct Code {
    char code;
    ElementType type;
  };
  static constexpr Code kCodes[] = {
      {'b', {true, sizeof(signed char)}},   {'B', {false, sizeof(unsigned char)}},
      {'h', {true, sizeof(short)}},         {'H', {false, sizeof(unsigned short)}},
      {'i', {true, sizeof(int)}},           {'I', {false, sizeof(unsigned int)}},
      {'l', {true, sizeof(long)}},          {'L', {false, sizeof(unsigned long)}},
      {'q', {true, sizeof(long long)}},     {'Q', {false, sizeof(unsigned long long)}},
      {'n', {true, sizeof(Py_ssize_t)}},    {'N', {false, sizeof(size_t)}},
  };
  for (const Code& entry : kCodes) {
    if (entry.code == text[0]) {
      return entry.type;
    }
  }
  return {};
}

template <typename Source, typename Target, typename Alloc>
BufferRead CopyInRange(const Py_buffer& view, std::vector<Target, Alloc>& out) {
  const Py_ssize_t count = view.shape[0];
  const Py_ssize_t stride = view.strides[0];
  const char* element = static_cast<const char*>(view.buf);
  try {
    out.resize(static_cast<size_t>(count));
  } catch (const std::exception&) {
    // A broadcast view can be far longer than its memory: element by element decides then.
    return BufferRead::kNotTaken;
  }
  Target* dst = out.data();
  if constexpr (std::is_same_v<Source, Target>) {  // a token array of the target type
    if (stride == static_cast<Py_ssize_t>(sizeof(Source)) && count > 0) {
      std::memcpy(dst, element, out.size() * sizeof(Target));
      return BufferRead::kRead;
    }
  }
  for (Py_ssize_t i = 0; i < count; ++i, element += stride) {
    Source value;
    std::memcpy(&value, element, sizeof value);  // a strided view need not be aligned
    if (!std::in_range<Target>(value)) {
      return BufferRead::kOutOfRange;
    }
    dst[i] = static_cast<Target>(value);
  }
  return BufferRead::kRead;
}

template <typename Target, typename Alloc>
BufferRead CopyElements(const Py_buffer& view, ElementType type, std::vector<Target, Alloc>& out) {
  switch (type.size) {
    case 1:
      return type.is_signed ? CopyInRange<int8_t>(view, out) : CopyInRange<uint8_t>(view, out);
    case 2:
      return type.is_signed ? CopyInRange<int16_t>(view, out) : CopyInRange<uint16_t>(view, out);
    case 4:
      return type.is_signed ? CopyInRange<int32_t>(view, out) : CopyInRange<uint32_t>(view, out);
    case 8:
      return type.is_signed ? CopyInRange<int64_t>(view, out) : CopyInRange<uint64_t>(view, out);
    default:
      return BufferRead::kNotTaken;
  }
}

class BufferView {
 public:
  explicit BufferView(PyObject* src) {
    if (PyObject_GetBuffer(src, &view_, PyBUF_RECORDS_RO) == 0) {
      held_ = true;
    } else {
      PyErr_Clear();  // e.g. a NumPy dtype without a buffer format
    }
  }
  ~BufferView() {
    if (held_) {
      PyBuffer_Release(&view_);
    }
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  const Py_buffer* get() const { return held_ ? &view_ : nullptr; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace integer_buffer_detail

// `convert` is whether the call converts implicitly: a NumPy element is an int only through
// its __index__, which a strict overload pass refuses, as it refuses the element itself.
template <typename Target, typename Alloc>
BufferRead ReadIntegerBuffer(PyObject* src, bool convert, std::vector<Target, Alloc>& out) {
  using namespace integer_buffer_detail;
  Exporter exporter = ExporterOf(src);
  if (exporter == Exporter::kOther || (exporter == Exporter::kNumpyArray && !convert)) {
    return BufferRead::kNotTaken;
  }
  BufferView buffer(src);
  const Py_buffer* view = buffer.get();
  if (view == nullptr || view->ndim != 1) {
    return BufferRead::kNotTaken;
  }
  ElementType type = ElementTypeOf(view->format);
  if (type.size == 0 || type.size != view->itemsize) {
    return BufferRead::kNotTaken;
  }
  return CopyElements(*view, type, out);
}

}  // namespace vantrel::python
