#pragma once
// Per-op actions of graph dependency planning, and the one for block zapping.
//
// kora::grdep::OpSpecialActionBase is what planning asks about an op that
// needs handling of its own: five questions, each answering an int (0: no
// special handling). kora::BlockZapSpecialAction is the block-zap op's: it
// holds only its virtual table and answers 0 to every question. One
// process-wide instance exists, reached through kora::block_zap_special_action.
// Nothing in this runtime asks these questions: graphs are planned before
// they are loaded.
#include "kdu_export.h"

class Graph;
class Op;

namespace kora {
namespace grdep {

class KDU_EXPORT OpSpecialActionBase {
 public:
  virtual ~OpSpecialActionBase();
  // Before the op's inputs are ordered.
  virtual int before_ordering(Graph& g, Op const& op) const = 0;
  // After the op has been placed in a run list.
  virtual int after_ordering(Graph& g, Op const& op) const = 0;
  // Before the op's blocks are planned.
  virtual int before_allocation(Graph& g, Op const& op) const = 0;
  // After the op's blocks are planned.
  virtual int after_allocation(Graph& g, Op const& op) const = 0;
  // When the op is merged with another of its kind.
  virtual int on_merge(Graph& g, Op const& op, Op const& other) const = 0;
};

}  // namespace grdep

class KDU_EXPORT BlockZapSpecialAction final : public grdep::OpSpecialActionBase {
 public:
  ~BlockZapSpecialAction() override;
  int before_ordering(Graph&, Op const&) const override { return 0; }
  int after_ordering(Graph&, Op const&) const override { return 0; }
  int before_allocation(Graph&, Op const&) const override { return 0; }
  int after_allocation(Graph&, Op const&) const override { return 0; }
  int on_merge(Graph&, Op const&, Op const&) const override { return 0; }
};

// The process-wide BlockZapSpecialAction.
KDU_EXPORT BlockZapSpecialAction* block_zap_special_action();

}  // namespace kora
