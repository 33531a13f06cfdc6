#pragma once
// Symbols are hidden by default; entry points that the host, op packages or
// the RPC framework reach are marked with KDU_EXPORT.
#define KDU_EXPORT __attribute__((visibility("default")))
