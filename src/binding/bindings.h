// The declarative binding layer. A class declares its members with
// ClassDef (at the end of this file), a client method is one row
//
//   method<&get_token>("get_token", "($self)", "Return the session token.")
//
// and the templates below generate the CPython entry points: argument
// matching from the text signature, conversion of each argument from the
// C++ parameter type, the borrow of the object the call is made on (a
// `const V&` receiver borrows shared, a `V&` receiver exclusively), the
// call, the conversion of the result, and the error boundary.
#pragma once

#include <Python.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/class_object.h"
#include "binding/types.h"
#include "core/record_fields.h"

namespace velto {

// Receiver forms that also give access to the Python object.
template <class V>
struct Shared {
  PyObject* object;
  const V& value;
};
template <class V>
struct Exclusive {
  PyObject* object;
  V& value;
};

// A parameter of a module class (`ClassRef<NewDataset> dataset`): the object
// is type-checked and borrowed for the length of the call as part of the
// argument's conversion, so a wrong type reads "argument 'dataset': 'dict'
// object cannot be converted to 'NewDataset'", while a borrow conflict or a
// thread fault passes unwrapped.
template <class V>
struct FromPy<ClassRef<V>> {
  static ClassRef<V> convert(PyObject* obj) { return ClassRef<V>::borrow(obj); }
};
template <class V>
struct FromPy<ClassRefMut<V>> {
  static ClassRefMut<V> convert(PyObject* obj) { return ClassRefMut<V>::borrow(obj); }
};

// A parameter kept as a plain strong reference to an object of class V,
// type-checked like the above but not borrowed (a loader keeps its dataset).
template <class V>
struct Downcast {
  PyRef object;
};
template <class V>
struct FromPy<Downcast<V>> {
  static Downcast<V> convert(PyObject* obj) { return Downcast<V>{downcast<V>(obj)}; }
};

// A result of a module class becomes a new object of that class; a
// vector of them a new list (ToPy<std::vector>).
template <class V>
struct ToPy<V, std::enable_if_t<PythonClass<V>>> {
  static PyRef convert(V&& value) { return wrap(std::move(value)); }
  static PyRef convert(const V& value) { return wrap(V(value)); }
};

// A new list of new objects, one per value, in order. When an object
// cannot be made, those made so far are released and the error is thrown.
template <PythonClass V>
PyRef wrap_list(std::vector<V> values) {
  return ToPy<std::vector<V>>::convert(std::move(values));
}

namespace detail {

template <class T>
struct ReceiverTraits;
template <class V>
struct ReceiverTraits<const V&> {
  using Value = V;
  using Handle = ClassRef<V>;
  static ClassRef<V> take(PyObject* self) { return ClassRef<V>::borrow(self); }
  static const V& pass(const Handle& h) { return h.value(); }
};
template <class V>
struct ReceiverTraits<V&> {
  using Value = V;
  using Handle = ClassRefMut<V>;
  static ClassRefMut<V> take(PyObject* self) { return ClassRefMut<V>::borrow(self); }
  static V& pass(const Handle& h) { return h.value(); }
};
template <class V>
struct ReceiverTraits<Shared<V>> {
  using Value = V;
  using Handle = ClassRef<V>;
  static ClassRef<V> take(PyObject* self) { return ClassRef<V>::borrow(self); }
  static Shared<V> pass(const Handle& h) { return Shared<V>{h.object(), h.value()}; }
};
template <class V>
struct ReceiverTraits<Exclusive<V>> {
  using Value = V;
  using Handle = ClassRefMut<V>;
  static ClassRefMut<V> take(PyObject* self) { return ClassRefMut<V>::borrow(self); }
  static Exclusive<V> pass(const Handle& h) { return Exclusive<V>{h.object(), h.value()}; }
};

// What a bound callable takes and gives: a plain function, whose first
// parameter is the receiver for instance methods, or a member function,
// whose receiver is its object (`const V&` for a const member function).
template <class F>
struct CallableTraits;
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct CallableTraits<R (*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};
template <class R, class V, class... A>
struct CallableTraits<R (V::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<const V&, A...>;
};
template <class R, class V, class... A>
struct CallableTraits<R (V::*)(A...) const noexcept> : CallableTraits<R (V::*)(A...) const> {};
template <class R, class V, class... A>
struct CallableTraits<R (V::*)(A...)> {
  using Result = R;
  using Args = std::tuple<V&, A...>;
};
template <class R, class V, class... A>
struct CallableTraits<R (V::*)(A...) noexcept> : CallableTraits<R (V::*)(A...)> {};

// A data member used as an attribute (`&Dataset::dataset_id`).
template <class M>
struct DataMemberTraits;
template <class T, class V>
requires(!std::is_function_v<T>) struct DataMemberTraits<T V::*> {
  using Value = V;
  using Type = T;
};

template <auto Fn>
inline constexpr bool is_data_member = std::is_member_object_pointer_v<decltype(Fn)>;

template <auto Fn>
inline constexpr std::size_t arity = std::tuple_size_v<typename CallableTraits<decltype(Fn)>::Args>;

// Extra positionals collected by a "*name" parameter.
struct VarArgs {
  PyObject* tuple;  // borrowed
};

template <class T>
struct IsVarArgs : std::false_type {};
template <>
struct IsVarArgs<VarArgs> : std::true_type {};

// The shape of a parameter list for the signature check: how many there
// are and where a VarArgs sits. The matched slots are read by parameter
// index, so a VarArgs can only be the last parameter.
template <class Tuple>
struct ShapeOf;
template <class... A>
struct ShapeOf<std::tuple<A...>> {
  static constexpr FunctionShape value() {
    constexpr std::size_t n = sizeof...(A);
    constexpr bool is_variadic[] = {IsVarArgs<std::decay_t<A>>::value..., false};  // false: an empty pack
    constexpr std::size_t variadic = (std::size_t{IsVarArgs<std::decay_t<A>>::value} + ... + 0);
    static_assert(variadic == 0 || (variadic == 1 && is_variadic[n - 1]), "a VarArgs parameter comes last");
    if constexpr (variadic == 1) {
      return FunctionShape{n, n - 1};
    } else {
      return FunctionShape{n, std::nullopt};
    }
  }
};

// Converts the matched slots into the argument tuple of a call.
template <class... A, std::size_t... I>
std::tuple<A...> convert_all(const MatchedArguments& m, const ParameterList& p, std::index_sequence<I...>) {
  // Braced initialisation keeps the conversions in parameter order.
  return std::tuple<A...>{[&]() -> A {
    if constexpr (IsVarArgs<std::decay_t<A>>::value) {
      return VarArgs{m.extras.get()};
    } else {
      return convert_argument<A>(m, p, I);
    }
  }()...};
}

template <class Tuple>
struct Converter;
template <class... A>
struct Converter<std::tuple<A...>> {
  static std::tuple<std::decay_t<A>...> run(const MatchedArguments& m, const ParameterList& p) {
    return convert_all<std::decay_t<A>...>(m, p, std::index_sequence_for<A...>{});
  }
};

template <class Tuple>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
  using type = std::tuple<Rest...>;
  using first = First;
};

// What Fn takes besides its receiver (an instance method or `__call__`),
// or all it takes (a constructor, a static method or a module function).
template <auto Fn>
constexpr FunctionShape shape_after_receiver() {
  return ShapeOf<typename DropFirst<typename CallableTraits<decltype(Fn)>::Args>::type>::value();
}
template <auto Fn>
constexpr FunctionShape shape_of() {
  return ShapeOf<typename CallableTraits<decltype(Fn)>::Args>::value();
}

// The receiver of an instance method, getter or setter.
template <auto Fn>
struct Receiver : ReceiverTraits<typename DropFirst<typename CallableTraits<decltype(Fn)>::Args>::first> {};
template <auto Fn>
requires is_data_member<Fn>
struct Receiver<Fn> : ReceiverTraits<const typename DataMemberTraits<decltype(Fn)>::Value&> {
};

template <auto Fn>
using ReceiverValue = typename Receiver<Fn>::Value;

// The value a setter takes: the data member's type, or the second
// parameter of `void fn(V&, T)`.
template <auto Fn>
struct SetterTraits {
  using Args = typename CallableTraits<decltype(Fn)>::Args;
  using Value = std::remove_cvref_t<std::tuple_element_t<0, Args>>;
  using Type = std::decay_t<std::tuple_element_t<1, Args>>;
};
template <auto Fn>
requires is_data_member<Fn>
struct SetterTraits<Fn> {
  using Value = typename DataMemberTraits<decltype(Fn)>::Value;
  using Type = typename DataMemberTraits<decltype(Fn)>::Type;
};

template <auto Fn>
struct Thunk {
  // One list per C++ function, since CPython calls these entry points with
  // no word of the row they serve: bind_parameter_list refuses a second row.
  static inline ParameterList params;

  // The call of an instance method or `__call__` once its arguments are
  // matched: the receiver is borrowed, then the arguments are converted.
  static PyObject* call_matched(PyObject* self, const MatchedArguments& matched) {
    using Traits = CallableTraits<decltype(Fn)>;
    using Recv = Receiver<Fn>;
    using Rest = typename DropFirst<typename Traits::Args>::type;
    auto handle = Recv::take(self);
    auto converted = Converter<Rest>::run(matched, params);
    return call_and_convert<typename Traits::Result>([&]() -> decltype(auto) {
      return std::apply(
          [&](auto&&... a) -> decltype(auto) { return std::invoke(Fn, Recv::pass(handle), std::move(a)...); },
          std::move(converted));
    });
  }

  // Instance method, METH_FASTCALL | METH_KEYWORDS.
  static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      return call_matched(self, extract_arguments_fastcall(params, args, nargs, kwnames));
    });
  }

  // Instance method without parameters, METH_NOARGS.
  static PyObject* method_noargs(PyObject* self, PyObject*) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Recv = Receiver<Fn>;
      auto handle = Recv::take(self);
      return call_and_convert<typename CallableTraits<decltype(Fn)>::Result>(
          [&]() -> decltype(auto) { return std::invoke(Fn, Recv::pass(handle)); });
    });
  }

  // Module-level function or static method, METH_FASTCALL | METH_KEYWORDS.
  static PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Traits = CallableTraits<decltype(Fn)>;
      MatchedArguments matched = extract_arguments_fastcall(params, args, nargs, kwnames);
      auto converted = Converter<typename Traits::Args>::run(matched, params);
      return call_and_convert<typename Traits::Result>(
          [&]() -> decltype(auto) { return std::apply(Fn, std::move(converted)); });
    });
  }

  // Module-level function without parameters, METH_NOARGS.
  static PyObject* function_noargs(PyObject*, PyObject*) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      return call_and_convert<typename CallableTraits<decltype(Fn)>::Result>([&]() { return Fn(); });
    });
  }

  // Constructor (`tp_new`): the function returns the value, which is placed
  // in a new object of the type that was called.
  static PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Traits = CallableTraits<decltype(Fn)>;
      MatchedArguments matched = extract_arguments_tuple(params, args, kwargs);
      auto converted = Converter<typename Traits::Args>::run(matched, params);
      typename Traits::Result value = std::apply(Fn, std::move(converted));
      return alloc_in<typename Traits::Result>(std::move(value), type).release();
    });
  }

  // ---- slots -------------------------------------------------------------

  // `tp_repr` and `tp_iter`: `R fn(receiver)`.
  static PyObject* unary_slot(PyObject* self) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Recv = Receiver<Fn>;
      auto handle = Recv::take(self);
      return call_and_convert<typename CallableTraits<decltype(Fn)>::Result>(
          [&]() -> decltype(auto) { return std::invoke(Fn, Recv::pass(handle)); });
    });
  }

  // `mp_length`: an integer `fn(receiver)`.
  static Py_ssize_t length_slot(PyObject* self) {
    return entry_guard<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
      using Recv = Receiver<Fn>;
      auto handle = Recv::take(self);
      const auto length = std::invoke(Fn, Recv::pass(handle));
      static_assert(std::is_integral_v<std::remove_cvref_t<decltype(length)>>, "a length is an integer");
      if (!std::in_range<Py_ssize_t>(length)) {
        throw Error(ErrorKind::OverflowError, "length does not fit in a Py_ssize_t");
      }
      return static_cast<Py_ssize_t>(length);
    });
  }

  // `mp_subscript`: `R fn(receiver, Key)`. The key is converted as its type
  // says; a failure is raised as it is (a key is not a named argument).
  static PyObject* subscript_slot(PyObject* self, PyObject* key) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Traits = CallableTraits<decltype(Fn)>;
      using Recv = Receiver<Fn>;
      using Key = std::decay_t<std::tuple_element_t<1, typename Traits::Args>>;
      auto handle = Recv::take(self);
      Key converted = FromPy<Key>::convert(key);
      return call_and_convert<typename Traits::Result>(
          [&]() -> decltype(auto) { return std::invoke(Fn, Recv::pass(handle), std::move(converted)); });
    });
  }

  // `tp_iternext`: `std::optional<R> fn(receiver)`; an empty result ends
  // the iteration (StopIteration, without an exception object).
  static PyObject* next_slot(PyObject* self) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Recv = Receiver<Fn>;
      using Result = std::remove_cvref_t<typename CallableTraits<decltype(Fn)>::Result>;
      auto handle = Recv::take(self);
      Result next = std::invoke(Fn, Recv::pass(handle));
      if (!next) return nullptr;
      return ToPy<typename Result::value_type>::convert(std::move(*next)).release();
    });
  }

  // `tp_call`: `R fn(receiver, args...)`, the arguments matched against the
  // signature given to ClassDef::call, as a method's are.
  static PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry_guard<PyObject*>(
        nullptr, [&]() -> PyObject* { return call_matched(self, extract_arguments_tuple(params, args, kwargs)); });
  }

  // The value of an attribute, from a borrowed receiver.
  template <class Handle>
  static PyObject* attribute_value(const Handle& handle) {
    if constexpr (is_data_member<Fn>) {
      using T = typename DataMemberTraits<decltype(Fn)>::Type;
      return ToPy<T>::convert(handle.value().*Fn).release();
    } else {
      return call_and_convert<typename CallableTraits<decltype(Fn)>::Result>(
          [&]() -> decltype(auto) { return std::invoke(Fn, Receiver<Fn>::pass(handle)); });
    }
  }

  // Getter of the method block, with the full borrow.
  static PyObject* getter(PyObject* self, void*) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* { return attribute_value(Receiver<Fn>::take(self)); });
  }

  // Getter of a declared field: CPython has checked the type already.
  static PyObject* field_getter(PyObject* self, void*) {
    return entry_guard<PyObject*>(
        nullptr, [&]() -> PyObject* { return attribute_value(ClassRef<ReceiverValue<Fn>>::borrow_unchecked(self)); });
  }

  // The attribute a setter serves, for its conversion errors.
  static inline const char* attribute_name = "";

  // Setter: a data member, or `void fn(V&, T)`. The value is converted
  // first, a TypeError naming the attribute as an argument would be named,
  // so a bad value is reported as such even while the object is borrowed;
  // only then is the exclusive borrow taken.
  static int setter(PyObject* self, PyObject* value, void*) {
    return entry_guard<int>(-1, [&]() -> int {
      if (!value) throw Error(ErrorKind::AttributeError, "can't delete attribute");
      using V = typename SetterTraits<Fn>::Value;
      using T = typename SetterTraits<Fn>::Type;
      T converted = [&]() -> T {
        try {
          return FromPy<T>::convert(value);
        } catch (...) {
          set_error_from_current_exception();
          wrap_argument_error(attribute_name);
          throw_python_error();
        }
      }();
      auto handle = ClassRefMut<V>::borrow(self);
      if constexpr (is_data_member<Fn>) {
        handle.value().*Fn = std::move(converted);
      } else {
        std::invoke(Fn, handle.value(), std::move(converted));
      }
      return 0;
    });
  }
};

// The constructor a record's field table gives (ClassDef::constructor_from):
// one step per parameter of the catalogue signature, in its order, each
// converting its argument to the type of the member it names and storing
// it there.
template <class V>
struct RecordConstructor {
  using Step = void (*)(V& record, const MatchedArguments& matched, const ParameterList& params, std::size_t i);
  static inline ParameterList params;
  static inline std::vector<Step> steps;

  template <auto Member>
  static void store(V& record, const MatchedArguments& matched, const ParameterList& p, std::size_t i) {
    using T = typename DataMemberTraits<decltype(Member)>::Type;
    record.*Member = convert_argument<T>(matched, p, i);
  }

  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      MatchedArguments matched = extract_arguments_tuple(params, args, kwargs);
      V record{};
      for (std::size_t i = 0; i < steps.size(); ++i) steps[i](record, matched, params, i);
      return alloc_in<V>(std::move(record), type).release();
    });
  }
};

// Throws the internal fault for a record constructor whose signature
// names a parameter that is not one of the table's Python names.
[[noreturn]] void throw_unknown_field(const ParameterList& params, const char* signature, const std::string& name,
                                      const std::vector<const char*>& table_names);

std::string method_doc(const char* name, const char* signature, const char* doc);

}  // namespace detail

using detail::VarArgs;

// An instance method `fn`: a function whose first parameter is the
// receiver (`const V&` borrows shared, `V&` exclusively, `Shared<V>` and
// `Exclusive<V>` the same with the Python object), or a member function of
// V. `signature` starts with "$self".
template <auto Fn>
MemberDef method(const char* name, const char* signature, const char* doc = "") {
  using V = detail::ReceiverValue<Fn>;
  using T = detail::Thunk<Fn>;
  bind_parameter_list(T::params, ParameterList::parse(strfmt("{}.{}()", class_row<V>().name, name), signature,
                                                      detail::shape_after_receiver<Fn>()));
  if constexpr (detail::arity<Fn> == 1) {
    return MemberDef{MemberDef::Kind::Method, name, reinterpret_cast<void*>(&T::method_noargs), METH_NOARGS,
                     detail::method_doc(name, signature, doc)};
  } else {
    return MemberDef{MemberDef::Kind::Method, name, reinterpret_cast<void*>(&T::method), METH_FASTCALL | METH_KEYWORDS,
                     detail::method_doc(name, signature, doc)};
  }
}

// A module-level function definition (kept for the life of the process).
template <auto Fn>
PyMethodDef module_function(const char* name, const char* signature, const char* doc) {
  using T = detail::Thunk<Fn>;
  bind_parameter_list(T::params, ParameterList::parse(strfmt("{}()", name), signature, detail::shape_of<Fn>()));
  // The def and its doc must outlive the function object.
  auto* doc_text = new std::string(detail::method_doc(name, signature, doc));
  if constexpr (detail::arity<Fn> == 0) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(&T::function_noargs), METH_NOARGS, doc_text->c_str()};
  } else {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(&T::function), METH_FASTCALL | METH_KEYWORDS,
                       doc_text->c_str()};
  }
}

// The declaration of the class whose value type is V, written in V's
// `python_class()`:
//
//   ClassDecl NewDatasetVersion::python_class() {
//     return ClassDef<NewDatasetVersion>()
//         .constructor_from(NewDatasetVersion::fields())
//         .read_write(NewDatasetVersion::fields())
//         .method<&NewDatasetVersion::to_api_json>("to_api_json", "($self)");
//   }
template <class V>
class ClassDef {
 public:
  ClassDef() {
    decl_.basicsize = static_cast<Py_ssize_t>(sizeof(ClassObject<V>));
    decl_.dealloc = &dealloc<V>;
  }

  // `tp_new` from `V make(args...)`; the parameters come from the class's
  // catalogue signature.
  template <auto Make>
  ClassDef& constructor() {
    static_assert(std::is_same_v<typename detail::CallableTraits<decltype(Make)>::Result, V>,
                  "a constructor returns the class's value");
    using T = detail::Thunk<Make>;
    const ClassRow& row = class_row<V>();
    bind_parameter_list(T::params, ParameterList::parse(strfmt("{}.__new__()", row.name), row.text_signature,
                                                        detail::shape_of<Make>()));
    decl_.methods.slots.push_back(PyType_Slot{Py_tp_new, reinterpret_cast<void*>(&T::constructor)});
    return *this;
  }

  // `tp_new` from the record's field table (core/record_fields.h): the
  // catalogue signature lists the table's Python-named fields, in the order
  // and with the defaults Python sees, and each argument is converted to
  // its member's type and stored there. The names are checked when the
  // class is built: a field left out, a name the table lacks or one named
  // twice stops the build.
  template <class Table>
  ClassDef& constructor_from(const Table& table) {
    using C = detail::RecordConstructor<V>;
    std::vector<const char*> names;
    std::vector<typename C::Step> field_steps;
    table.for_each([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if (!f.python_name) return;
      names.push_back(f.python_name);
      field_steps.push_back(&C::template store<F::member>);
    });
    const ClassRow& row = class_row<V>();
    // The parse refuses a name given twice, so a signature with as many
    // names as the table, each one of its fields, names every field once.
    C::params = ParameterList::parse(strfmt("{}.__new__()", row.name), row.text_signature,
                                     FunctionShape{names.size(), std::nullopt});
    std::vector<typename C::Step> steps;
    for (const Parameter& param : C::params.positional) {
      std::size_t at = 0;
      while (at < names.size() && param.name != names[at]) ++at;
      if (at == names.size()) detail::throw_unknown_field(C::params, row.text_signature, param.name, names);
      steps.push_back(field_steps[at]);
    }
    C::steps = std::move(steps);
    decl_.methods.slots.push_back(PyType_Slot{Py_tp_new, reinterpret_cast<void*>(&C::construct)});
    return *this;
  }

  // An instance method (see `method` above).
  template <auto Fn>
  ClassDef& method(const char* name, const char* signature, const char* doc = "") {
    static_assert(std::is_same_v<detail::ReceiverValue<Fn>, V>, "the method's receiver is another class");
    decl_.methods.members.push_back(velto::method<Fn>(name, signature, doc));
    return *this;
  }

  // Instance methods whose rows were made elsewhere.
  ClassDef& methods(MethodRows rows) {
    for (MemberDef& row : rows) decl_.methods.members.push_back(std::move(row));
    return *this;
  }

  // A static method `R fn(args...)`; `signature` has no receiver.
  template <auto Fn>
  ClassDef& static_method(const char* name, const char* signature, const char* doc = "") {
    using T = detail::Thunk<Fn>;
    bind_parameter_list(T::params, ParameterList::parse(strfmt("{}.{}()", class_row<V>().name, name), signature,
                                                        detail::shape_of<Fn>()));
    decl_.methods.members.push_back(
        MemberDef{MemberDef::Kind::StaticMethod, name, reinterpret_cast<void*>(&T::function),
                  METH_STATIC | METH_FASTCALL | METH_KEYWORDS, detail::method_doc(name, signature, doc)});
    return *this;
  }

  // A read-only attribute of the method block (full borrow): a data member
  // (`&V::name`, converted from the member itself), a const member function
  // or `R fn(const V&)`.
  template <auto Get>
  ClassDef& getter(const char* name, const char* doc = "") {
    static_assert(std::is_same_v<detail::ReceiverValue<Get>, V>, "the getter's receiver is another class");
    decl_.methods.members.push_back(
        MemberDef{MemberDef::Kind::Getter, name, reinterpret_cast<void*>(&detail::Thunk<Get>::getter), 0, doc});
    return *this;
  }

  // The setter of an attribute of the method block: a data member or
  // `void fn(V&, T)`.
  template <auto Set>
  ClassDef& setter(const char* name, const char* doc = "") {
    static_assert(std::is_same_v<typename detail::SetterTraits<Set>::Value, V>,
                  "the setter's receiver is another class");
    detail::Thunk<Set>::attribute_name = name;
    decl_.methods.members.push_back(
        MemberDef{MemberDef::Kind::Setter, name, reinterpret_cast<void*>(&detail::Thunk<Set>::setter), 0, doc});
    return *this;
  }

  // The Python-named fields of a record's table (core/record_fields.h) as
  // read-only attributes of the method block.
  template <class Table>
  ClassDef& read_only(const Table& table) {
    table.for_each([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if (f.python_name) getter<F::member>(f.python_name);
    });
    return *this;
  }

  // The Python-named fields of a record's table as declared fields, each
  // readable and writable.
  template <class Table>
  ClassDef& read_write(const Table& table) {
    table.for_each([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if (!f.python_name) return;
      using T = detail::Thunk<F::member>;
      T::attribute_name = f.python_name;
      decl_.fields.members.push_back(
          MemberDef{MemberDef::Kind::Getter, f.python_name, reinterpret_cast<void*>(&T::field_getter), 0, ""});
      decl_.fields.members.push_back(
          MemberDef{MemberDef::Kind::Setter, f.python_name, reinterpret_cast<void*>(&T::setter), 0, ""});
    });
    return *this;
  }

  // ---- slots: each takes a function or member function of V, whose
  // receiver borrows as a method's does (a thread-bound class checks the
  // calling thread first).

  // `__repr__` (and so `str()`): `std::string fn(const V&)`.
  template <auto Fn>
  ClassDef& repr() {
    return typed_slot<Fn>(Py_tp_repr, &detail::Thunk<Fn>::unary_slot);
  }

  // `__len__` (`mp_length`): an integer `fn(const V&)`.
  template <auto Fn>
  ClassDef& len() {
    return typed_slot<Fn>(Py_mp_length, &detail::Thunk<Fn>::length_slot);
  }

  // `__getitem__` (`mp_subscript`): `R fn(const V&, Key key)`, the key
  // converted like an argument of type Key (`int64_t`, `std::string`,
  // `PyObject*`). The type builder adds `sq_item`, so a `for` loop walks
  // 0, 1, 2, ... until the function raises IndexError.
  template <auto Fn>
  ClassDef& getitem() {
    return typed_slot<Fn>(Py_mp_subscript, &detail::Thunk<Fn>::subscript_slot);
  }

  // `__iter__`: `PyRef fn(Exclusive<V>)` giving the iterator, often the
  // object itself (`PyRef::borrow(self.object)`).
  template <auto Fn>
  ClassDef& iter() {
    return typed_slot<Fn>(Py_tp_iter, &detail::Thunk<Fn>::unary_slot);
  }

  // `__next__`: `std::optional<R> fn(V&)`; an empty result ends the
  // iteration.
  template <auto Fn>
  ClassDef& next() {
    return typed_slot<Fn>(Py_tp_iternext, &detail::Thunk<Fn>::next_slot);
  }

  // `__call__`: `R fn(const V&, args...)` with the parameters of
  // `signature`, which starts with "$self" ("($self, sample)").
  template <auto Fn>
  ClassDef& call(const char* signature) {
    bind_parameter_list(detail::Thunk<Fn>::params, ParameterList::parse(strfmt("{}.__call__()", class_row<V>().name),
                                                                        signature, detail::shape_after_receiver<Fn>()));
    return typed_slot<Fn>(Py_tp_call, &detail::Thunk<Fn>::call_slot);
  }

  // A slot of the method block, as CPython takes it.
  ClassDef& slot(PyType_Slot slot) {
    decl_.methods.slots.push_back(slot);
    return *this;
  }

  operator ClassDecl() { return std::move(decl_); }

 private:
  template <auto Fn, class F>
  ClassDef& typed_slot(int slot, F* function) {
    static_assert(std::is_same_v<detail::ReceiverValue<Fn>, V>, "the slot's receiver is another class");
    decl_.methods.slots.push_back(PyType_Slot{slot, reinterpret_cast<void*>(function)});
    return *this;
  }

  ClassDecl decl_;
};

}  // namespace velto
