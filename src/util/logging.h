#pragma once
// Runtime messages: printf to standard output, flushed at once.
// Every message starts with the source unit's base name and the line number,
// then "ERROR:" for errors, e.g. "os_tolk:52:ERROR:Can't lock CWU context ret=1\n".
//
// A source file names its unit once:
//     static constexpr char kLogUnit[] = "os_tolk";
// and logs with the message text as the runtime writes it:
//     NN_LOG("%s:52:ERROR:Can't lock CWU context ret=%x\n", ret);
// The leading "%s" receives kLogUnit.

namespace kora {
void log_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace kora

#define NN_LOG(fmt, ...) ::kora::log_message(fmt, kLogUnit __VA_OPT__(, ) __VA_ARGS__)
