/*
 * Forwards the variadic arguments to vprintf, then flushes stdout before returning.
 */
#include "util/logging.h"

#include <cstdarg>
#include <cstdio>

namespace kora {

void log_message(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace kora
