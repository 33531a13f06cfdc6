#pragma once
// Definitions of the factory templates: placement in a graph's crate and
// the registration of deserializing factories with the prepared-graph
// reader.
#include <exception>
#include <new>
#include <typeinfo>

#include "crate.h"
#include "serialize/deserializer_registry.h"
#include "tensor/tensor_factory.h"

namespace kora {

template <typename Obj, typename... Args>
tensor_uptr make_tensor_in_graph(Graph& g, Args&&... args) {
  Crate& c = graph_crate(g);
  Crate::recposn pos = c.add_record_slot(sizeof(Obj), 4);
  Obj* obj;
  try {
    obj = ::new (pos.addr) Obj(std::forward<Args>(args)...);
  } catch (std::exception const&) {
    c.recover_ctor_throw(pos);
    throw;
  }
  c.install_dtor(pos, &Crate::destroy_thunk<Obj>);
  return tensor_uptr(obj, DeleterWithDisable<Tensor>(true));
}

template <typename... Ts>
int reg_tens_for_deser<Ts...>::f() {
  (deserialize_tensor_register(typeid(Ts), Ts::code, &tensor_deserializer<Ts>), ...);
  return 0;
}

}  // namespace kora
