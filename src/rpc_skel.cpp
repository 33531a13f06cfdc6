// The RPC skeleton: decodes a remote call, checks its buffers, unpacks the
// arguments for the product interface and packs the results back.
//
// Every buffer comes from the remote side: counts, lengths and offsets are
// checked before anything is read from it, and nothing is written into an
// output buffer or handle unless the call succeeded.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "rpc_skel.h"

#include <cstring>

#include "dunor_interface.h"
#include "platform/tolk.h"

// Declared exported in rpc_skel.h.
extern "C" {
// Turns a remote call, given as a packed scalars word and an argument array, into a call of the
// domains_* interface. The exported entry unpacks the method and counts, checks buffer addresses
// and dispatches to an invoke_* function. Each of those checks its counts and minimum lengths
// first, because it then reaches its arguments by position. Results are packed back only when the
// interface returns 0; other codes go to the caller unchanged. Execute also builds record arrays,
// which RecordBlocks frees on every return path.
const char dunor_kdu_v2_domains_skel_handle_invoke_uri[84] =
    "file:///libdunor_kdu_v2_skel.so?dunor_kdu_v2_domains_skel_handle_invoke&_modver=1.0";
const int32_t dunor_kdu_v2_domains_skel_handle_invoke_vemc_version = 10046;
}
static_assert(sizeof(dunor_kdu_v2_domains_skel_handle_invoke_uri) == 84, "the uri is 84 bytes with its NUL");

namespace {

// kTeardown must stay the highest value: the entry rejects any method above it and lets the switch
// default handle it.
enum Method : uint32_t { kOpen = 0, kClose = 1, kDeserialize = 2, kExecute = 3, kTeardown = 4 };

struct Counts {
  uint32_t in, out, in_handles, out_handles;
};

inline uint8_t* bytes_of(remote_arg const& a) { return reinterpret_cast<uint8_t*>(uintptr_t(a.buf.pv)); }

// Word at a byte offset of a buffer (the caller has checked the length).
uint32_t get_u32(remote_arg const& a, uint32_t offset) {
  // Reading by bytes needs no alignment of the buffer and does not depend on host byte order. The
  // bytes 10 27 00 00 (hex) give 0x2710, which is 10000.
  uint8_t const* p = bytes_of(a) + offset;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_u32(remote_arg const& a, uint32_t offset, uint32_t v) {
  uint8_t* p = bytes_of(a) + offset;
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A handle sits in the argument entry itself, not behind an address, so the eight bytes of the
// entry are the value, lowest byte first.
uint64_t get_handle(remote_arg const& a) {
  uint8_t b[8];
  std::memcpy(b, &a, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

void put_handle(remote_arg& a, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  std::memcpy(&a, b, 8);
}

bool counts_are(Counts const& c, uint32_t in, uint32_t out, uint32_t in_handles, uint32_t out_handles) {
  return c.in == in && c.out == out && c.in_handles == in_handles && c.out_handles == out_handles;
}

// Record blocks of one execute: each starts with {previous block, 0} and is
// freed, newest first, when the call ends.
class RecordBlocks {
 public:
  RecordBlocks() = default;
  // A copy would own the same chain, and both destructors would free it.
  RecordBlocks(RecordBlocks const&) = delete;
  RecordBlocks& operator=(RecordBlocks const&) = delete;
  ~RecordBlocks() {
    while (newest_ != nullptr) {
      // The link lives inside the block, so it must be read before the block is freed.
      uint32_t* prev = reinterpret_cast<uint32_t*>(uintptr_t(newest_[0]));
      tolk_free(newest_);
      newest_ = prev;
    }
  }
  // n zeroed records after a header; null when the heap has no room.
  IoRecord* make(uint32_t n) {
    const size_t bytes = 8 + size_t(n) * sizeof(IoRecord);
    auto* block = static_cast<uint32_t*>(tolk_malloc(bytes));
    if (block == nullptr) return nullptr;
    // Execute sets only data and length in output records, so dims and the two extra words read as
    // 0 unless the interface fills them.
    std::memset(block, 0, bytes);
    // The link is stored in one 32-bit word, which relies on heap addresses that fit in 32 bits.
    block[0] = uint32_t(reinterpret_cast<uintptr_t>(newest_));
    block[1] = 0;
    newest_ = block;
    return reinterpret_cast<IoRecord*>(block + 2);
  }

 private:
  uint32_t* newest_ = nullptr;
};

int32_t invoke_open(uint64_t, Counts const& c, remote_arg* args) {
  if (!counts_are(c, 2, 0, 0, 1) || args[0].buf.len < 4) return kSkelBadParameter;
  const uint32_t name_len = get_u32(args[0], 0);
  // The length includes the terminating NUL: "abc" is sent with 4, and byte 3 must be 0. Zero is
  // tested first, since name_len - 1 would wrap.
  if (name_len == 0 || name_len > args[1].buf.len || bytes_of(args[1])[name_len - 1] != 0) return kSkelBadParameter;
  uint64_t h = 0;
  const int r = domains_open(reinterpret_cast<char const*>(bytes_of(args[1])), &h);
  if (r != 0) return r;
  put_handle(args[2], h);
  return 0;
}

int32_t invoke_close(Counts const& c, remote_arg* args) {
  if (!counts_are(c, 0, 0, 1, 0)) return kSkelBadParameter;
  // The handle to close comes from the argument entry, not from the handle the call was made on.
  return domains_close(get_handle(args[0]));
}

int32_t invoke_deserialize(uint64_t handle, Counts const& c, remote_arg* args) {
  // 28 bytes are three words followed by four level words, the last at offset 24.
  if (!counts_are(c, 2, 1, 0, 0) || args[0].buf.len < 28 || args[2].buf.len < 8) return kSkelBadParameter;
  const uint32_t network_id = get_u32(args[0], 0);
  const uint32_t blob_len = get_u32(args[0], 4);
  const uint32_t session = get_u32(args[0], 8);
  uint32_t levels[4];
  for (uint32_t i = 0; i < 4; ++i) levels[i] = get_u32(args[0], 12 + 4 * i);
  if (blob_len > args[1].buf.len) return kSkelBadParameter;
  uint32_t graph_id = 0, power_id = 0;
  const int r = domains_deserialize(handle, &graph_id, network_id, bytes_of(args[1]), blob_len, &power_id, session,
                                    levels);
  if (r != 0) return r;
  put_u32(args[2], 0, graph_id);
  put_u32(args[2], 4, power_id);
  return 0;
}

int32_t invoke_execute(uint64_t handle, Counts const& c, remote_arg* args) {
  if (c.in_handles != 0 || c.out_handles != 0 || c.in < 3 || c.out < 1) return kSkelBadParameter;
  // Inputs are the fixed words, the 28-byte input records, one data buffer per input, then the
  // output lengths. Outputs are the 24-byte result records, then one data buffer per output. With
  // two inputs, the data is in in[2] and in[3] and the lengths are in in[4].
  remote_arg* in = args;
  remote_arg* out = args + c.in;
  if (in[0].buf.len < 48) return kSkelBadParameter;

  const uint32_t n_in = get_u32(in[0], 4);
  // Dividing the buffer length avoids a product 28 * n_in that could wrap for a large count.
  if (n_in > in[1].buf.len / 28) return kSkelBadParameter;
  if (int32_t(32u * n_in) < 0) return -1;
  // Buffers beyond 3 + n_in inputs and 1 + n_out outputs are not read.
  if (c.in < 3 + uint64_t(n_in)) return kSkelBadParameter;

  // The input count comes from an 8-bit field, so n_in is at most 252 from here on.
  RecordBlocks blocks;
  IoRecord* in_recs = nullptr;
  if (n_in > 0 && (in_recs = blocks.make(n_in)) == nullptr) return -1;
  for (uint32_t i = 0; i < n_in; ++i) {
    const uint32_t d = 28 * i;
    IoRecord& r = in_recs[i];
    for (uint32_t k = 0; k < 4; ++k) r.dims[k] = get_u32(in[1], d + 4 * k);
    const uint32_t data_len = get_u32(in[1], d + 16);
    r.word6 = get_u32(in[1], d + 20);
    r.word7 = get_u32(in[1], d + 24);
    if (data_len > in[2 + i].buf.len) return kSkelBadParameter;
    // The record points at the caller's buffer without a copy and carries the claimed length,
    // which may be shorter than the buffer.
    r.data = in[2 + i].buf.pv;
    r.length = data_len;
  }

  const uint32_t n_out = get_u32(in[0], 8);
  // The earlier check that c.in is at least 3 + n_in keeps this index inside the input buffers.
  remote_arg const& out_lengths = in[2 + n_in];
  if (n_out > out_lengths.buf.len / 4 || n_out > out[0].buf.len / 24) return kSkelBadParameter;
  if (int32_t(32u * n_out) < 0) return -1;
  // Must precede the loop below, which reads out[1 + j] for each output; it also limits n_out to
  // 254.
  if (c.out < 1 + uint64_t(n_out)) return kSkelBadParameter;
  IoRecord* out_recs = nullptr;
  if (n_out > 0 && (out_recs = blocks.make(n_out)) == nullptr) return -1;
  for (uint32_t j = 0; j < n_out; ++j) {
    const uint32_t len = get_u32(out_lengths, 4 * j);
    if (len > out[1 + j].buf.len) return kSkelBadParameter;
    out_recs[j].data = out[1 + j].buf.pv;
    out_recs[j].length = len;
  }

  const uint32_t graph_id = get_u32(in[0], 0);
  const uint32_t network_id = get_u32(in[0], 12);
  const uint32_t power_id = get_u32(in[0], 16);
  const uint32_t session = get_u32(in[0], 20);
  // Bytes 26 and 27 are not read; the levels start at 28 and the priority word at 44 ends the 48
  // bytes required above.
  const uint8_t votes[2] = {bytes_of(in[0])[24], bytes_of(in[0])[25]};
  uint32_t levels[4];
  for (uint32_t k = 0; k < 4; ++k) levels[k] = get_u32(in[0], 28 + 4 * k);
  const int32_t priority = int32_t(get_u32(in[0], 44));

  const int r = domains_execute(handle, graph_id, in_recs, n_in, out_recs, n_out, network_id, power_id, session,
                                votes, levels, priority);
  if (r == 0) {
    for (uint32_t j = 0; j < n_out; ++j) {
      const uint32_t d = 24 * j;
      // Each output takes 24 bytes: four dims, then word6 and word7. Output 1 therefore starts at
      // byte 24.
      for (uint32_t k = 0; k < 4; ++k) put_u32(out[0], d + 4 * k, out_recs[j].dims[k]);
      put_u32(out[0], d + 16, out_recs[j].word6);
      put_u32(out[0], d + 20, out_recs[j].word7);
    }
  }
  return r;
}

int32_t invoke_teardown(uint64_t handle, Counts const& c, remote_arg* args) {
  if (!counts_are(c, 1, 0, 0, 0) || args[0].buf.len < 16) return kSkelBadParameter;
  return domains_teardown(handle, get_u32(args[0], 0), get_u32(args[0], 4), get_u32(args[0], 8),
                          get_u32(args[0], 12));
}

}  // namespace

extern "C" KDU_EXPORT int32_t dunor_kdu_v2_domains_skel_handle_invoke(uint64_t handle, uint32_t scalars,
                                                                      remote_arg* args) {
  // For example, 0x03040200 is method 3 with 4 input buffers, 2 output buffers and no handles: an
  // execute with one input and one output.
  const uint32_t method = (scalars >> 24) & 31u;
  if (method > kTeardown) return kSkelBadMethod;
  const Counts c{(scalars >> 16) & 255u, (scalars >> 8) & 255u, (scalars >> 4) & 15u, scalars & 15u};
  if (args == nullptr) return kSkelBadParameter;
  // A buffer that claims bytes must have an address.
  for (uint32_t i = 0; i < c.in + c.out; ++i) {
    // Only buffer entries are examined, as the handle entries after them hold raw values. An empty
    // buffer may have a null address.
    if (args[i].buf.len != 0 && args[i].buf.pv == 0) return kSkelBadParameter;
  }
  switch (method) {
    case kOpen:
      return invoke_open(handle, c, args);
    case kClose:
      return invoke_close(c, args);
    case kDeserialize:
      return invoke_deserialize(handle, c, args);
    case kExecute:
      return invoke_execute(handle, c, args);
    default:
      return invoke_teardown(handle, c, args);
  }
}

#endif  // KDU_FULL_GRAPH_OBJECT
