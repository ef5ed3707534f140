#pragma once

// A bound class whose properties know their names. The library leaves the accessors nameless
// and installs the property without telling it its name, and Python's own messages then name
// nothing: "property '' of 'X' object has no setter" (Python 3.12: "property of 'X' object has
// no setter") for a read-only property, "(): incompatible function arguments" for a value of
// the wrong type. Every class of the module is declared through this one.

#include <nanobind/nanobind.h>

#include <utility>

namespace vantrel::python {

namespace nb = nanobind;

template <typename T>
class NamedClass : public nb::class_<T> {
  using Base = nb::class_<T>;

 public:
  using Base::Base;

  template <typename... Args>
  NamedClass& def(Args&&... args) {
    Base::def(std::forward<Args>(args)...);
    return *this;
  }

  // `extra` is what the library takes besides: a docstring, keyword arguments.
  template <typename Member, typename... Extra>
  NamedClass& def_rw(const char* name, Member member, const Extra&... extra) {
    Base::def_rw(name, member, nb::name(name), extra...);
    return named(name);
  }

  template <typename Member, typename... Extra>
  NamedClass& def_ro(const char* name, Member member, const Extra&... extra) {
    Base::def_ro(name, member, nb::name(name), extra...);
    return named(name);
  }

  template <typename Getter, typename... Extra>
  NamedClass& def_prop_ro(const char* name, Getter&& getter, const Extra&... extra) {
    Base::def_prop_ro(name, std::forward<Getter>(getter), nb::name(name), extra...);
    return named(name);
  }

  template <typename Getter, typename Setter, typename... Extra>
  NamedClass& def_prop_rw(const char* name, Getter&& getter, Setter&& setter,
                          const Extra&... extra) {
    Base::def_prop_rw(name, std::forward<Getter>(getter), std::forward<Setter>(setter),
                      nb::name(name), extra...);
    return named(name);
  }

 private:
  // What the class statement would have told the property, had Python created the class.
  NamedClass& named(const char* name) {
    nb::object property = this->attr(name);
    property.attr("__set_name__")(*this, name);
    return *this;
  }
};

}  // namespace vantrel::python
