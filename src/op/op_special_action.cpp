// The block-zap op's planning action (see the header).
#include "op/op_special_action.h"

namespace kora {

grdep::OpSpecialActionBase::~OpSpecialActionBase() = default;

BlockZapSpecialAction::~BlockZapSpecialAction() = default;

BlockZapSpecialAction* block_zap_special_action() {
  static BlockZapSpecialAction action;
  return &action;
}

}  // namespace kora
