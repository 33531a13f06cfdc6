#pragma once
// Rule-time functions of the transpose op file, over graph nodes (no path
// that loads and runs a prepared graph calls them): the strategy constant of
// z::Transpose_impl, permutation constants derived or combined, a 4x2 table
// moved through a permutation, match predicates over transposes and concats,
// and a concat over the inputs of transposes. Output dim i of a transpose is
// input dim perm[i]; permutation entry i is element (0, 0, 0, i) read as a
// float and truncated.
//
// Contract decided here:
// - make_transpose_strategy_const always makes the 25-word constant; a
//   configuration it cannot plan (no permutation constant, a data input not
//   of rank 4, an element type without a size, different element types of a
//   and b, a bad permutation) gives a code-0 record after its messages, which
//   z::Transpose_impl refuses.
// - extend_perm_to_4d / extend_perm_to_5d put the identity before the n given
//   entries and raise each given entry by the number of positions put before
//   it, so a permutation stays a permutation ((1, 0) -> (0, 1, 3, 2)).
// - perm_5d_to_4d copies a shorter permutation's entries unchanged over the
//   last positions of (0, 1, 2, 3, 4), so they are in five-dimension
//   numbering ((2, 1, 3, 4) -> (1, 0, 2, 3)), and refuses
//   (std::runtime_error) one that moves the outermost dimension, whose
//   result would not be a permutation of 0..3.
// - permute_pair_table refuses (std::runtime_error) a permutation that is not
//   one of 0..3 (an entry outside would place a row outside the table, a
//   repeated one would lose a row); constants without the entries read throw
//   std::runtime_error; missing inputs of a node throw std::out_of_range.
#include "op_def.h"
#include "rewrite/rule_apply.h"

namespace kora::transpose_rules {

KDU_EXPORT OpRef make_transpose_strategy_const(Replacement& rp, OpRef a, OpRef b, OpRef c);
KDU_EXPORT OpRef extend_perm_to_4d(Replacement& rp, OpRef perm);
KDU_EXPORT OpRef extend_perm_to_5d(Replacement& rp, OpRef perm);
KDU_EXPORT OpRef perm_5d_to_4d(Replacement& rp, OpRef perm);
// The 4x2 table a with row i moved to row p[i].
KDU_EXPORT OpRef permute_pair_table(Replacement& rp, OpRef a, OpRef p);
// The permutation entries at the data input's non-unit dims never decrease.
KDU_EXPORT bool perm_keeps_nonunit_order(Replacement& rp, OpRef transpose);
// R[i] = A[B[i]]: a the inner transpose's permutation, b the outer one's.
// Either without a constant: a message and the identity.
KDU_EXPORT OpRef compose_transpose_perms(Replacement& rp, OpRef a, OpRef b);
KDU_EXPORT bool is_concat_of_same_transposes(Replacement& rp, OpRef node);
KDU_EXPORT bool is_concat_of_same_transposes_under(Replacement& rp, OpRef node, string_tag_t under);
KDU_EXPORT bool is_concat_of_reshaped_transposes(Replacement& rp, OpRef node);
KDU_EXPORT bool is_concat_of_flattened_transposes(Replacement& rp, OpRef node);
KDU_EXPORT OpRef gen_concat_of_transpose_inputs(Replacement& rp, OpDef const& concat);

}  // namespace kora::transpose_rules
