#pragma once
// kora::DeSerError: the error text that both blob streams carry. It is a
// pointer to a static string, null while no error happened. Whoever detects an
// error stores its text only when none is stored yet, so the first error wins;
// the outer layers (graph call interface, graph registry, graph loader) print
// it and refuse the blob.

namespace kora {

class DeSerError {
 public:
  char const* error_text() const { return errtext_; }
  bool has_error() const { return errtext_ != nullptr; }
  // Stores text unless an error text is already stored; returns whether this
  // call stored it.
  bool set_error(char const* text) {
    if (errtext_ != nullptr) return false;
    errtext_ = text;
    return true;
  }

 protected:
  DeSerError() = default;
  ~DeSerError() = default;

 private:
  char const* errtext_ = nullptr;
};

}  // namespace kora
