#pragma once
// kora::TypicalOpWithCompiler: a typical op whose compile step fills a small
// parameter record once, when the graph builds its run lists, and hands the
// run list a function of its own with that record as the argument (or, when
// the op's tensors do not allow it, the default item that runs execute).
//
//   Base      the op class (kora::TypicalOp<&impl, Flags>)
//   Params    the record: trivially copyable, zeroed by the constructor
//   Compile   Executable::ItemType (*)(Base const& op, Params& record): fills
//             the record and returns the run-list item
//
// The record lives in the op object, after the op's inputs and outputs, and
// stays valid for as long as the graph keeps the op (every later execute of
// a compiled graph).
#include <type_traits>

#include "op/op.h"

namespace kora {

template <typename Base, typename Params, Executable::ItemType (*Compile)(Base const&, Params&)>
class TypicalOpWithCompiler : public Base {
  static_assert(std::is_trivially_copyable_v<Params>, "the compiled record is plain data");

 public:
  using Base::Base;

  Executable::ItemType compile() const override { return Compile(*this, params_); }
  Params const& compiled_params() const { return params_; }
  // The default run-list item (execute with the op as its argument).
  Executable::ItemType default_item() const { return Base::compile(); }

 private:
  mutable Params params_{};
};

}  // namespace kora
