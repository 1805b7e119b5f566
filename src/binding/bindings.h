// The declarative binding layer. A class's table lists its members as
//
//   method<&get_token>("get_token", "($self)", "Return the session token.")
//   constructor<&make_client>()
//   getter<&dataset_name>("dataset_name")
//
// and the templates below generate the CPython entry points: argument
// matching from the text signature, conversion of each argument from the
// C++ parameter type, the borrow of the object the call is made on (a
// `const V&` receiver borrows shared, a `V&` receiver exclusively), the
// call, the conversion of the result, and the error boundary.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/args.h"
#include "binding/catalogue.h"
#include "binding/class_object.h"
#include "binding/types.h"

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

template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

// Extra positionals collected by a "*name" parameter.
struct VarArgs {
  PyObject* tuple;  // borrowed
};

template <class T>
struct IsVarArgs : std::false_type {};
template <>
struct IsVarArgs<VarArgs> : std::true_type {};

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

template <auto Fn>
struct Thunk {
  static inline ParameterList params;

  using Traits = FunctionTraits<decltype(Fn)>;
  using R = typename Traits::Result;

  // Instance method, METH_FASTCALL | METH_KEYWORDS.
  static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Recv = ReceiverTraits<typename DropFirst<typename Traits::Args>::first>;
      using Rest = typename DropFirst<typename Traits::Args>::type;
      MatchedArguments matched = extract_arguments_fastcall(params, args, nargs, kwnames);
      auto handle = Recv::take(self);
      auto converted = Converter<Rest>::run(matched, params);
      return call_and_convert<R>([&]() -> decltype(auto) {
        return std::apply([&](auto&&... a) -> decltype(auto) { return Fn(Recv::pass(handle), std::move(a)...); },
                          std::move(converted));
      });
    });
  }

  // Instance method without parameters, METH_NOARGS.
  static PyObject* method_noargs(PyObject* self, PyObject*) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Recv = ReceiverTraits<typename DropFirst<typename Traits::Args>::first>;
      auto handle = Recv::take(self);
      return call_and_convert<R>([&]() -> decltype(auto) { return Fn(Recv::pass(handle)); });
    });
  }

  // Module-level function or static method, METH_FASTCALL | METH_KEYWORDS.
  static PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      MatchedArguments matched = extract_arguments_fastcall(params, args, nargs, kwnames);
      auto converted = Converter<typename Traits::Args>::run(matched, params);
      return call_and_convert<R>([&]() -> decltype(auto) { return std::apply(Fn, std::move(converted)); });
    });
  }

  // Module-level function without parameters, METH_NOARGS.
  static PyObject* function_noargs(PyObject*, PyObject*) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* { return call_and_convert<R>([&]() { return Fn(); }); });
  }

  // Constructor (`tp_new`): the function returns the value, which is placed
  // in a new object of the type that was called.
  static PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      MatchedArguments matched = extract_arguments_tuple(params, args, kwargs);
      auto converted = Converter<typename Traits::Args>::run(matched, params);
      R value = std::apply(Fn, std::move(converted));
      return alloc_in<R>(std::move(value), type).release();
    });
  }

  // Getter: `R fn(const V&)`, with the full borrow.
  static PyObject* getter(PyObject* self, void*) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Recv = ReceiverTraits<typename DropFirst<typename Traits::Args>::first>;
      auto handle = Recv::take(self);
      return call_and_convert<R>([&]() -> decltype(auto) { return Fn(Recv::pass(handle)); });
    });
  }

  // Getter of a declared field: CPython has checked the type already.
  static PyObject* field_getter(PyObject* self, void*) {
    return entry_guard<PyObject*>(nullptr, [&]() -> PyObject* {
      using Arg = typename DropFirst<typename Traits::Args>::first;
      using V = std::remove_cvref_t<Arg>;
      auto handle = ClassRef<V>::borrow_unchecked(self);
      return call_and_convert<R>([&]() -> decltype(auto) { return Fn(handle.value()); });
    });
  }

  // The attribute a setter serves, for its conversion errors.
  static inline const char* attribute_name = "";

  // Setter: `void fn(V&, T)`. The value is converted first, a TypeError
  // naming the attribute as an argument would be named, so a bad value is
  // reported as such even while the object is borrowed; only then is the
  // exclusive borrow taken.
  static int setter(PyObject* self, PyObject* value, void*) {
    return entry_guard<int>(-1, [&]() -> int {
      if (!value) throw Error(ErrorKind::AttributeError, "can't delete attribute");
      using Args = typename Traits::Args;
      using V = std::remove_cvref_t<std::tuple_element_t<0, Args>>;
      using T = std::decay_t<std::tuple_element_t<1, Args>>;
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
      Fn(handle.value(), std::move(converted));
      return 0;
    });
  }
};

template <auto Fn>
using ReceiverValue =
    typename ReceiverTraits<typename DropFirst<typename FunctionTraits<decltype(Fn)>::Args>::first>::Value;

std::string method_doc(const char* name, const char* signature, const char* doc);

}  // namespace detail

using detail::VarArgs;

// An instance method; `signature` starts with "$self".
template <auto Fn>
MemberDef method(const char* name, const char* signature, const char* doc = "") {
  using V = detail::ReceiverValue<Fn>;
  using T = detail::Thunk<Fn>;
  T::params = ParameterList::parse(strfmt("{}.{}()", class_name(ClassOf<V>::id), name), signature);
  if constexpr (detail::FunctionTraits<decltype(Fn)>::arity == 1) {
    return MemberDef{MemberDef::Kind::Method, name, reinterpret_cast<void*>(&T::method_noargs), METH_NOARGS,
                     detail::method_doc(name, signature, doc)};
  } else {
    return MemberDef{MemberDef::Kind::Method, name, reinterpret_cast<void*>(&T::method),
                     METH_FASTCALL | METH_KEYWORDS, detail::method_doc(name, signature, doc)};
  }
}

// A static method of class `id`; `signature` has no receiver.
template <auto Fn>
MemberDef static_method(ClassId id, const char* name, const char* signature, const char* doc = "") {
  using T = detail::Thunk<Fn>;
  T::params = ParameterList::parse(strfmt("{}.{}()", class_name(id), name), signature);
  return MemberDef{MemberDef::Kind::StaticMethod, name, reinterpret_cast<void*>(&T::function),
                   METH_STATIC | METH_FASTCALL | METH_KEYWORDS, detail::method_doc(name, signature, doc)};
}

// A property getter (method block: full borrow with type check).
template <auto Fn>
MemberDef getter(const char* name, const char* doc = "") {
  return MemberDef{MemberDef::Kind::Getter, name, reinterpret_cast<void*>(&detail::Thunk<Fn>::getter), 0, doc};
}

// A declared field's getter and setter.
template <auto Get>
MemberDef field_getter(const char* name) {
  return MemberDef{MemberDef::Kind::Getter, name, reinterpret_cast<void*>(&detail::Thunk<Get>::field_getter), 0,
                   ""};
}
template <auto Set>
MemberDef setter(const char* name, const char* doc = "") {
  detail::Thunk<Set>::attribute_name = name;
  return MemberDef{MemberDef::Kind::Setter, name, reinterpret_cast<void*>(&detail::Thunk<Set>::setter), 0, doc};
}

// The `tp_new` slot of a class with a constructor; parameters come from the
// class's catalogue signature.
template <auto Fn>
PyType_Slot constructor() {
  using V = typename detail::FunctionTraits<decltype(Fn)>::Result;
  using T = detail::Thunk<Fn>;
  const CatalogueEntry& entry = catalogue_entry(ClassOf<V>::id);
  T::params = ParameterList::parse(strfmt("{}.__new__()", entry.name), entry.text_signature);
  return PyType_Slot{Py_tp_new, reinterpret_cast<void*>(&T::constructor)};
}

// A module-level function definition (kept for the life of the process).
template <auto Fn>
PyMethodDef module_function(const char* name, const char* signature, const char* doc) {
  using T = detail::Thunk<Fn>;
  T::params = ParameterList::parse(strfmt("{}()", name), signature);
  // The def and its doc must outlive the function object.
  auto* doc_text = new std::string(detail::method_doc(name, signature, doc));
  if constexpr (detail::FunctionTraits<decltype(Fn)>::arity == 0) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(&T::function_noargs), METH_NOARGS, doc_text->c_str()};
  } else {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(&T::function), METH_FASTCALL | METH_KEYWORDS,
                       doc_text->c_str()};
  }
}

// The declaration of a class with value type V.
template <class V>
ClassDecl make_class_decl(ClassItems fields, ClassItems methods) {
  ClassDecl decl;
  decl.basicsize = static_cast<Py_ssize_t>(sizeof(ClassObject<V>));
  decl.dealloc = &dealloc<V>;
  decl.fields = std::move(fields);
  decl.methods = std::move(methods);
  return decl;
}

}  // namespace velto
