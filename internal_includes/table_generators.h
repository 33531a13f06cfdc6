#pragma once
// The byte-table generators of the op files whose op-table entries have no
// factory (prepared graphs carry their tables as constants): each fills the
// table the way its entry defines, for the programs that build tables.
#include "tensor/concrete_tensor.h"
#include "tensor/tdefs_flat.h"

namespace kora::ops {

using TableTensor = ConcreteTensor<Tdefs::QuantUint8>;

// Binary ops with a constant operand c (table, c, step, offset[, flag]).
int max_tablegen(TableTensor& t, Tensor const& c, Tensor const& step, Tensor const& offset);
int min_tablegen(TableTensor& t, Tensor const& c, Tensor const& step, Tensor const& offset);
int add_tablegen(TableTensor& t, Tensor const& c, Tensor const& step, Tensor const& offset);
int sub_tablegen(TableTensor& t, Tensor const& c, Tensor const& step, Tensor const& offset, Tensor const& flag);
int mul_tablegen(TableTensor& t, Tensor const& c, Tensor const& step, Tensor const& offset);
// Activations (table, step, offset).
int atan_tablegen(TableTensor& t, Tensor const& step, Tensor const& offset);
int cos_tablegen(TableTensor& t, Tensor const& step, Tensor const& offset);
int sin_tablegen(TableTensor& t, Tensor const& step, Tensor const& offset);
int tanh_tablegen(TableTensor& t, Tensor const& step, Tensor const& offset);
int sigmoid_tablegen(TableTensor& t, Tensor const& step, Tensor const& offset);
int rsqrt_tablegen(TableTensor& t, Tensor const& step, Tensor const& offset);
int round_tablegen(TableTensor& t, Tensor const& step, Tensor const& offset);
// ELU: alpha comes before the step and the offset.
int elu_tablegen(TableTensor& t, Tensor const& alpha, Tensor const& step, Tensor const& offset);
// Depth-2 softmax: T[d] = round(255 / (1 + exp(-a b d))), T[0] = 128.
int softmax_d2_tablegen(TableTensor& t, Tensor const& a, Tensor const& b);

}  // namespace kora::ops
