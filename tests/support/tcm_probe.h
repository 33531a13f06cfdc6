#pragma once
// A meta op for whole-graph tests: at its turn in the run list it copies TCM
// bytes {offset, length} (its two record words) into a process-wide probe
// log, so a test can see what the ops before it left in TCM.
#include <array>
#include <cstdint>
#include <typeinfo>
#include <vector>

#include "graph/graph.h"
#include "op/meta_ops_common.h"
#include "op/typical_op.h"
#include "serialize/deserializer_registry.h"

namespace tcmprobe {

inline std::vector<std::vector<uint8_t>>& probes() {
  static std::vector<std::vector<uint8_t>> p;
  return p;
}

class TcmProbeOp : public kora::MetaOpBase {
 public:
  TcmProbeOp(Graph& g, kora::Deserializer& d) : MetaOpBase(g, d), off_(d.word()), len_(d.word()) {}
  GraphStatus execute() const override {
    auto* tcm = reinterpret_cast<uint8_t*>(uintptr_t(graph()->run_memory_context().tcm_base));
    probes().emplace_back(tcm + off_, tcm + off_ + len_);
    return 0;
  }

 private:
  uint32_t off_, len_;
};

// Registers the probe under `name` and empties the log.
inline void register_tcm_probe(char const* name) {
  kora::deserialize_op_register(&typeid(TcmProbeOp), name, &kora::op_factory<TcmProbeOp>, false);
  probes().clear();
}

// A rank-4 output definition of type t (step 1, offset 0).
inline OutputDef rank4_def(DType t, std::array<uint32_t, 4> dims) {
  OutputDef od{};
  od.rank = 4;
  od.dtype = t;
  for (unsigned i = 0; i < 4; ++i) od.dims[i] = dims[i];
  od.stepsize = 1.0f;
  return od;
}

}  // namespace tcmprobe
