// Adaptors that let the dataset records' member functions and data members
// stand in the binding tables, which take plain functions whose first
// parameter is the receiver (`R fn(const V&)`, `void fn(V&, T)`).
#pragma once

#include <utility>

#include "binding/bindings.h"
#include "core/record_reader.h"

namespace velto::dataset_binding {

// The record readers' traits serve for data members here too.
template <class M>
struct MemberTraits {
  using Class = typename record_detail::member_pointer_traits<M>::record;
  using Type = typename record_detail::member_pointer_traits<M>::type;
};

template <class F>
struct ConstMethodTraits;
template <class V, class R>
struct ConstMethodTraits<R (V::*)() const> {
  using Class = V;
  using Result = R;
};

// `R fn(const V&)` calling the member function `R V::*Method() const`.
template <auto Method>
typename ConstMethodTraits<decltype(Method)>::Result call(
    const typename ConstMethodTraits<decltype(Method)>::Class& value) {
  return (value.*Method)();
}

// A copy of the data member.
template <auto Member>
typename MemberTraits<decltype(Member)>::Type read(const typename MemberTraits<decltype(Member)>::Class& value) {
  return value.*Member;
}

// Replaces the data member.
template <auto Member>
void write(typename MemberTraits<decltype(Member)>::Class& value, typename MemberTraits<decltype(Member)>::Type v) {
  value.*Member = std::move(v);
}

// A declared field of a request record: its getter and its setter, both
// under the field's name.
template <auto Member>
void add_field(ClassItems& fields, const char* name) {
  fields.members.push_back(field_getter<&read<Member>>(name));
  fields.members.push_back(setter<&write<Member>>(name));
}

}  // namespace velto::dataset_binding
