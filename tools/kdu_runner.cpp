// kdu_runner: runs a prepared network through the library's RPC skeleton the
// way the platform's RPC framework does.
//
// It loads libdunor_kdu_v2_skel.so by path, looks up the skeleton entry point
// and calls its five methods with the remote buffers they take: open,
// deserialize (the blob), execute (the inputs, repeated on request), teardown
// and close. Inputs are raw files or .npy arrays; every output is written as
// a raw file and as a .npy array with the descriptor the library returned.
// Every call's status is printed with its meaning.
//
//   kdu_runner [options] BLOB
//   kdu_runner @ARGS_FILE          (arguments one per line; # starts a comment)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blob_op_names.h"

#ifndef KDU_RUNNER_DEFAULT_LIB
// There is no slash in this name, so Library::load looks for it in the current directory. The
// build can define another default, and --lib overrides either.
#define KDU_RUNNER_DEFAULT_LIB "libdunor_kdu_v2_skel.so"
#endif

// arg_of narrows each buffer address to 32 bits, which would cut a 64-bit pointer.
static_assert(sizeof(void*) == 4, "remote buffers carry 32-bit addresses: build the runner for the 32-bit ABI");

namespace {

// ---- the RPC framework's side of the skeleton -------------------------------

union RemoteArg {
  // A buffer entry holds an address and a length in bytes. It shares its eight bytes with h, so
  // one entry is either a buffer or a handle.
  struct {
    uint32_t pv;
    uint32_t len;
  } buf;
  // A handle fills the whole entry: open gets its result here, and close passes the handle back
  // the same way.
  uint64_t h;
};
// The entries are handed over as a plain array, so padding would shift every entry after the
// first.
static_assert(sizeof(RemoteArg) == 8, "an argument entry is eight bytes");

using InvokeFn = int32_t (*)(uint64_t handle, uint32_t scalars, RemoteArg* args);

// Packs the method number and the four argument counts into one word: 8 bits each for method,
// input and output buffers, 4 bits each for input and output handles. An execute with two inputs
// and one output is scalars(3, 5, 2, 0, 0) = 0x03050200. Nothing is masked, so a count too large
// for its field would spill into the next one; parse_options caps the inputs and outputs for this
// reason.
uint32_t scalars(uint32_t method, uint32_t in, uint32_t out, uint32_t hin, uint32_t hout) {
  return method << 24 | in << 16 | out << 8 | hin << 4 | hout;
}

// A little-endian request buffer.
struct Buffer {
  std::vector<uint8_t> bytes;
  // Zero-filling matters: some requests leave bytes unset, such as the last eight of each input
  // descriptor, and these go out as 0.
  explicit Buffer(size_t n = 0) : bytes(n, 0) {}
  // Writes byte by byte, so neither the alignment of off nor the host's byte order matters. The
  // caller must keep off + 4 within the buffer, as there is no bounds check.
  void put(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[off + i] = uint8_t(v >> (8 * i));
  }
  // The inverse of put, under the same bounds rule; it reads the words the library wrote into a
  // result buffer.
  uint32_t get(size_t off) const {
    return uint32_t(bytes[off]) | uint32_t(bytes[off + 1]) << 8 | uint32_t(bytes[off + 2]) << 16 |
           uint32_t(bytes[off + 3]) << 24;
  }
};

// Makes an entry that borrows the vector's storage. The vector has to stay alive and must not be
// resized until the call that uses the entry has returned. An empty vector becomes address 0 with
// length 0.
RemoteArg arg_of(std::vector<uint8_t>& b) {
  RemoteArg a;
  a.buf.pv = b.empty() ? 0u : uint32_t(reinterpret_cast<uintptr_t>(b.data()));
  a.buf.len = uint32_t(b.size());
  return a;
}

// What a status means, for the method that returned it.
std::string meaning(int method, int32_t s) {
  // Codes with the top bit set are matched as unsigned, since they do not fit an int32_t case
  // label. The small signed codes follow in the second switch.
  switch (uint32_t(s)) {
    case 0:
      return "success";
    case 0x80000414u:
      return "the skeleton does not know this method";
    case 0x8000040eu:
      return "the skeleton refused the request: wrong buffer counts or a buffer too short for what it announces";
    case 0x10000001u:
      return "the colour-conversion buffer of network 50 or 51 could not be allocated";
    case 0x8000046cu:
      return "the platform cannot destroy power clients";
    default:
      break;
  }
  switch (s) {
    case -1:
      // The same -1 is explained differently for deserialize (method 2) and for the other methods,
      // which is why the caller passes the method number.
      return method == 2 ? "no graph was created from the blob, or the request was refused"
                         : "unknown graph id, network id or power id, input or output counts that do not match "
                           "the graph, or a record block could not be allocated";
    case 6:
      return "a caller buffer is shorter than the graph's tensor";
    case 8:
      return "the graph is not prepared";
    case 10:
      return "the matrix-unit clock vote failed (or an op failed with code 10)";
    case 21:
      return "the graph has nothing to execute";
    case 24:
      return "VTCM could not be acquired";
    case 25:
      return "the matrix unit could not be locked";
    case 26:
      return "the matrix unit could not be powered on";
    case 27:
      return "performance counters could not be set or read";
    case 99:
      return "an exception ended the run";
    case 102:
      return "the run was aborted";
    case 2:
    case 255:
      return "an op failed";
    default:
      return "failure reported by the runtime or the platform";
  }
}

// ---- files ----------------------------------------------------------------

bool read_file(std::string const& path, std::vector<uint8_t>& out, std::string& err) {
  // The stat comes first so that a directory or device gets its own message and the size is known
  // before memory is reserved.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    err = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = "'" + path + "' is not a regular file";
    return false;
  }
  // Lengths travel as 32-bit words, so anything larger could not be described in a RemoteArg.
  if (uint64_t(st.st_size) > 0xFFFFFFF0ull) {
    err = "'" + path + "' is too large for a remote buffer";
    return false;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = "cannot open '" + path + "': " + std::strerror(errno);
    return false;
  }
  // A file within the limit above may still exceed what a 32-bit process can allocate; the
  // exception becomes an ordinary error for the caller to label.
  try {
    out.assign(size_t(st.st_size), 0);
  } catch (std::exception const&) {
    err = "not enough memory to read '" + path + "'";
    return false;
  }
  // An empty file skips the read and succeeds with an empty vector. A file that became shorter
  // since the stat fails here, because a short read sets the stream's fail bit.
  if (!out.empty() && !f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()))) {
    err = "cannot read '" + path + "'";
    return false;
  }
  return true;
}

// Replaces any existing file. With n == 0 it leaves an empty file and does not touch data, which
// may then be null.
bool write_file(std::string const& path, void const* data, size_t n, std::string& err) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // The explicit flush brings buffered write errors, such as a full disk, to light here; the
  // destructor would drop them silently.
  if (!f || (n > 0 && !f.write(static_cast<char const*>(data), std::streamsize(n))) || !f.flush()) {
    err = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ends_with(std::string const& s, std::string const& tail) {
  // The size test has to come first: for a string shorter than the tail the subtraction would
  // wrap.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- numbers --------------------------------------------------------------

bool parse_u32(std::string const& s, uint32_t& v) {
  // Ten digits are enough for 4294967295, and the limit also keeps x from overflowing 64 bits.
  // Signs, spaces and strings longer than ten characters are refused, even when the extra ones are
  // leading zeros. On failure v keeps its old value.
  if (s.empty() || s.size() > 10) return false;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + uint64_t(c - '0');
  }
  // Ten digits can still exceed the range: 4294967296 is stopped here.
  if (x > 0xFFFFFFFFull) return false;
  v = uint32_t(x);
  return true;
}

// Parses the magnitude as unsigned and applies the sign afterwards, so the lowest value works too:
// "-2147483648" gives m = 0x80000000, which is negated in 64 bits before it is narrowed. A leading
// plus sign is refused.
bool parse_i32(std::string const& s, int32_t& v) {
  if (!s.empty() && s[0] == '-') {
    uint32_t m;
    if (!parse_u32(s.substr(1), m) || m > 0x80000000u) return false;
    v = int32_t(-int64_t(m));
    return true;
  }
  uint32_t m;
  if (!parse_u32(s, m) || m > 0x7FFFFFFFu) return false;
  v = int32_t(m);
  return true;
}

// "a,b,c,d" into exactly n numbers.
bool parse_list(std::string const& s, size_t n, std::vector<uint32_t>& out) {
  out.clear();
  std::stringstream ss(s);
  std::string item;
  // An empty item, as in "1,,2,3", fails in parse_u32. On failure out may hold the items read so
  // far.
  while (std::getline(ss, item, ',')) {
    uint32_t v;
    if (!parse_u32(item, v)) return false;
    out.push_back(v);
  }
  // getline yields no item after a final comma, so "1,2,3,4," would count as four numbers without
  // the check of the last character.
  return out.size() == n && (s.empty() || s.back() != ',');
}

// ---- .npy ------------------------------------------------------------------

struct NpyType {
  char const* descr;
  unsigned size;
};
// Wider types are listed in little-endian form alone because the data is passed on without byte
// swapping. For inputs just the size is used: the execute request carries dimensions and byte
// lengths, but no element type.
constexpr NpyType kNpyTypes[] = {{"|u1", 1}, {"<u1", 1}, {"|i1", 1}, {"<i1", 1}, {"|b1", 1}, {"<u2", 2},
                                 {"<i2", 2}, {"<f2", 2}, {"<u4", 4}, {"<i4", 4}, {"<f4", 4}};

// A strict reader of the .npy header: magic, version 1.0, 2.0 or 3.0, a
// Python dict literal with exactly the keys 'descr', 'fortran_order' and
// 'shape', a newline at the end, and data of exactly the announced size.
class NpyReader {
 public:
  // Keeps a reference, so the text must outlive the reader. A reader serves one parse, since the
  // position is not reset.
  NpyReader(std::string const& text) : t_(text) {}

  // Reads one key and its value per pass, in whatever order the keys come. The output arguments
  // are filled as their keys are met, so after a failure they may be partly set and should be
  // ignored.
  bool parse(std::string& descr, bool& fortran, std::vector<uint64_t>& shape, std::string& err) {
    skip();
    if (!eat('{')) return fail(err, "the header is not a dict");
    bool have_descr = false, have_order = false, have_shape = false;
    skip();
    while (!peek('}')) {
      std::string key;
      if (!string_lit(key)) return fail(err, "a key of the header dict is not a quoted string");
      skip();
      if (!eat(':')) return fail(err, "':' missing after key '" + key + "'");
      skip();
      if (key == "descr") {
        // Structured types, whose description is a list and not a quoted string, fail here.
        if (have_descr || !string_lit(descr)) return fail(err, "bad or repeated 'descr'");
        have_descr = true;
      } else if (key == "fortran_order") {
        if (have_order) return fail(err, "'fortran_order' repeated");
        if (word("True")) {
          fortran = true;
        } else if (word("False")) {
          fortran = false;
        } else {
          return fail(err, "'fortran_order' is neither True nor False");
        }
        have_order = true;
      } else if (key == "shape") {
        if (have_shape || !tuple(shape)) return fail(err, "bad or repeated 'shape'");
        have_shape = true;
      } else {
        return fail(err, "unexpected key '" + key + "' in the header");
      }
      skip();
      // Going back to the loop test after a comma allows a trailing one, as in "'shape': (1, 2),
      // }".
      if (eat(',')) {
        skip();
        continue;
      }
      // Without this test two entries with no comma between them would be accepted.
      if (!peek('}')) return fail(err, "',' or '}' expected in the header");
    }
    eat('}');
    while (pos_ < t_.size() && t_[pos_] == ' ') ++pos_;
    // The newline must be the very last character. If the text has already run out, the first half
    // is true and t_[pos_] is not read.
    if (pos_ + 1 != t_.size() || t_[pos_] != '\n') return fail(err, "the header does not end with a newline");
    // This also catches an empty dict, which passes straight through the loop.
    if (!have_descr || !have_order || !have_shape) return fail(err, "the header lacks 'descr', 'fortran_order' or 'shape'");
    return true;
  }

 private:
  // Returns false so that a caller can set the message and leave in one statement.
  static bool fail(std::string& err, std::string const& what) {
    err = what;
    return false;
  }
  void skip() {
    while (pos_ < t_.size() && t_[pos_] == ' ') ++pos_;
  }
  // Tests the bounds first, so it is false at the end of the text and the callers need no check of
  // their own.
  bool peek(char c) const { return pos_ < t_.size() && t_[pos_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // Matches a prefix, so "Truex" passes here, but parse then finds neither ',' nor '}' after it
  // and fails. Near the end of the text the compare sees fewer characters and reports a mismatch.
  bool word(char const* w) {
    const size_t n = std::strlen(w);
    if (t_.compare(pos_, n, w) != 0) return false;
    pos_ += n;
    return true;
  }
  bool string_lit(std::string& out) {
    if (!peek('\'') && !peek('"')) return false;
    const char q = t_[pos_++];
    const size_t end = t_.find(q, pos_);
    if (end == std::string::npos) return false;
    out = t_.substr(pos_, end - pos_);
    // Escapes are refused, not decoded. A string with an escaped quote is cut at that quote, but
    // the piece then contains the backslash and is refused as well.
    if (out.find('\\') != std::string::npos) return false;
    pos_ = end + 1;
    return true;
  }
  // Reads a tuple of non-negative integers. "()" gives an empty shape, which load_npy treats as a
  // single element.
  bool tuple(std::vector<uint64_t>& out) {
    out.clear();
    if (!eat('(')) return false;
    skip();
    bool trailing_comma = false;
    while (!peek(')')) {
      const size_t start = pos_;
      uint64_t v = 0;
      while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') {
        v = v * 10 + uint64_t(t_[pos_] - '0');
        // Checking after each digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit value cannot overflow however many digits follow.
        if (v > 0xFFFFFFFFull) return false;
        ++pos_;
      }
      // No digit was consumed: this refuses "(,)" and negative numbers, and without it the loop
      // could make no progress.
      if (pos_ == start) return false;
      out.push_back(v);
      skip();
      trailing_comma = eat(',');
      skip();
      // Numbers separated by a space alone, as in "(2 3)", are refused.
      if (!trailing_comma && !peek(')')) return false;
    }
    ++pos_;
    // A one-element tuple needs its comma: "(5)" is not a tuple.
    return out.size() != 1 || trailing_comma;
  }

  std::string const& t_;
  // Stays at or below t_.size(); the find and compare calls above rely on it.
  size_t pos_ = 0;
};

struct Array {
  std::vector<uint8_t> data;
  // Batch, height, width, depth. For a raw file the last one is replaced by the byte count, giving
  // 1,1,1,bytes.
  uint32_t dims[4] = {1, 1, 1, 0};
};

// Checks the file from the front: magic, version, header length, dict, then data size. Each step
// relies on the bounds proved by the one before. The array is filled after the last check has
// passed, so a refused file leaves it untouched.
bool load_npy(std::string const& path, std::vector<uint8_t> const& file, Array& a, std::string& err) {
  auto bad = [&](std::string const& why) {
    err = "'" + path + "' is not a valid .npy file: " + why;
    return false;
  };
  static const uint8_t magic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Ten bytes cover the magic, the version and a two-byte header length, so the reads up to
  // file[9] below are in range.
  if (file.size() < 10 || std::memcmp(file.data(), magic, 6) != 0) return bad("no .npy magic");
  const uint8_t major = file[6], minor = file[7];
  if ((major < 1 || major > 3) || minor != 0) return bad("unsupported version " + std::to_string(major) + "." + std::to_string(minor));
  size_t hlen, hstart;
  if (major == 1) {
    hlen = size_t(file[8]) | size_t(file[9]) << 8;
    hstart = 10;
  } else {
    if (file.size() < 12) return bad("truncated header");
    // From version 2 on the header length takes four bytes, which moves the header start from 10
    // to 12.
    hlen = size_t(file[8]) | size_t(file[9]) << 8 | size_t(file[10]) << 16 | size_t(file[11]) << 24;
    hstart = 12;
  }
  // Written as a subtraction because hstart + hlen could wrap in a 32-bit size_t. The size checks
  // above ensure that the file has at least hstart bytes.
  if (hlen > file.size() - hstart) return bad("the header is longer than the file");
  const std::string header(reinterpret_cast<char const*>(file.data() + hstart), hlen);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would compare as negative
  // and be refused as control characters.
  for (unsigned char c : header)
    if (c < 0x20 && c != '\n') return bad("control characters in the header");
  std::string descr;
  bool fortran = false;
  std::vector<uint64_t> shape;
  std::string why;
  if (!NpyReader(header).parse(descr, fortran, shape, why)) return bad(why);
  unsigned item = 0;
  for (NpyType const& t : kNpyTypes)
    if (descr == t.descr) item = t.size;
  if (item == 0) return bad("element type '" + descr + "' is not supported (little-endian numbers of 1, 2 or 4 bytes)");
  unsigned non_unit = 0;
  for (uint64_t d : shape) non_unit += d > 1;
  // With at most one dimension above 1, both orders lay the data out alike, so a Fortran-order (1,
  // 5, 1) is accepted while (2, 3) is refused.
  if (fortran && non_unit > 1) return bad("Fortran-order arrays are not supported");
  // Starts at 1 so that a shape without dimensions stands for one element.
  uint64_t count = 1;
  for (uint64_t d : shape) {
    // Both factors are below 2^32, so the 64-bit product cannot wrap before the test. Testing at
    // each step also bounds every leading product, which lets the folded batch below fit 32 bits.
    count *= d;
    if (count > 0xFFFFFFFFull) return bad("the array is too large");
  }
  const uint64_t bytes = count * item;
  const size_t data_start = hstart + hlen;
  // The subtraction cannot go below zero, since the header was shown to fit the file. Trailing
  // bytes are refused just like missing ones.
  if (bytes != file.size() - data_start)
    return bad("the header announces " + std::to_string(bytes) + " data bytes, the file holds " +
               std::to_string(file.size() - data_start));
  a.data.assign(file.begin() + std::ptrdiff_t(data_start), file.end());
  // Dimensions as batch, height, width, depth: leading ones filled with 1,
  // dimensions beyond four folded into the batch.
  uint64_t lead = 1;
  const size_t r = shape.size();
  // The loop multiplies all but the last three dimensions: (2, 3, 4, 5, 6) gives lead = 2 * 3 = 6
  // and dims 6,4,5,6. A shape (7, 9) skips it and becomes 1,1,7,9. The condition adds to i because
  // r - 3 would wrap for short shapes.
  for (size_t i = 0; i + 3 < r; ++i) lead *= shape[i];
  a.dims[0] = uint32_t(r >= 4 ? lead : 1);
  a.dims[1] = uint32_t(r >= 3 ? shape[r - 3] : 1);
  a.dims[2] = uint32_t(r >= 2 ? shape[r - 2] : 1);
  a.dims[3] = uint32_t(r >= 1 ? shape[r - 1] : 1);
  return true;
}

// Maps the element type code of an output descriptor to its .npy type; the codes are the indexes
// of type_name's table. Quantized types are stored as their raw integers. An unknown code falls
// back to single bytes, so the data can still be written.
NpyType npy_type_of(uint32_t element_type) {
  switch (element_type) {
    case 1:
      return {"|u1", 1};
    case 2:
      return {"<u2", 2};
    case 3:
      return {"<i2", 2};
    case 4:
      return {"<f4", 4};
    case 5:
    case 6:
      return {"<i4", 4};
    case 7:
      return {"|i1", 1};
    case 8:
      return {"<f2", 2};
    default:
      return {"|u1", 1};
  }
}

char const* type_name(uint32_t element_type) {
  static char const* const names[] = {"UNKNOWN", "QUint8", "QUint16", "QInt16", "Float32",
                                      "Int32",   "QInt32", "QInt8",   "Float16"};
  // The bound must follow the length of the table, as the code comes from the library's
  // descriptor.
  return element_type < 9 ? names[element_type] : "unknown";
}

// Builds a complete .npy file in memory: ten lead bytes, the padded header, then n bytes of data.
// The caller must see to it that n equals the element count of shape times the element size, as
// this is not checked.
std::vector<uint8_t> npy_image(uint8_t const* data, size_t n, std::string const& descr,
                               std::vector<uint64_t> const& shape) {
  std::string tuple;
  for (size_t i = 0; i < shape.size(); ++i) tuple += (i > 0 ? ", " : "") + std::to_string(shape[i]);
  // A tuple of one element needs its comma, as in "(12,)"; NpyReader insists on it too.
  if (shape.size() == 1) tuple += ",";
  std::string h = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + tuple + "), }";
  // Rounds lead bytes, header and newline up to a multiple of 64. For "|u1" and shape (1, 2, 3, 4)
  // the dict has 65 characters: 10 + 65 + 1 = 76 becomes 128, so 52 spaces are added.
  const size_t total = (10 + h.size() + 1 + 63) / 64 * 64;
  h.append(total - 10 - h.size() - 1, ' ');
  h += '\n';
  // The length field counts padding and newline, so h must be final at this point. Two bytes
  // suffice because run passes shapes of one or four dimensions.
  const uint8_t lead[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, uint8_t(h.size()), uint8_t(h.size() >> 8)};
  std::vector<uint8_t> out(sizeof lead + h.size() + n);
  std::memcpy(out.data(), lead, sizeof lead);
  std::memcpy(out.data() + sizeof lead, h.data(), h.size());
  // An empty output buffer may have a null data pointer, which must not reach memcpy.
  if (n > 0) std::memcpy(out.data() + sizeof lead + h.size(), data, n);
  return out;
}

// ---- options -------------------------------------------------------------------

struct InputSpec {
  std::string path;
  // While this is false, dims is meaningless and the dimensions come from the array's shape or the
  // raw file's length.
  bool have_dims = false;
  uint32_t dims[4] = {0, 0, 0, 0};
};

struct Options {
  std::string lib = KDU_RUNNER_DEFAULT_LIB;
  std::string blob;
  std::vector<InputSpec> inputs;
  // Buffer lengths in bytes; the number of entries is also the output count sent to the graph.
  std::vector<uint32_t> outputs;
  // Pairs of output index and file path. The index is checked against outputs once all arguments
  // have been read.
  std::vector<std::pair<uint32_t, std::string>> expects;
  std::string out_dir = ".";
  uint32_t network = 0;
  bool session_votes = false;
  // Must hold exactly four entries, because run indexes 0 to 3 without a check; parse_list with n
  // = 4 keeps this so.
  std::vector<uint32_t> session_levels{0, 0, 0, 0};
  bool execute_votes = false;
  std::vector<uint32_t> execute_levels{0, 0, 0, 0};
  int32_t priority = 192;
  uint32_t repeat = 1;
  bool quiet = false;
  bool profile = false;
};

// Goes to stdout for --help and to stderr after an error. The text is a printf format with one %s,
// so a literal percent sign added here has to be doubled.
void usage(FILE* f) {
  std::fprintf(f,
               "usage: kdu_runner [options] BLOB\n"
               "  --lib PATH               library to load (default %s)\n"
               "  --input FILE[:B,H,W,D]   a graph input, in graph order: raw bytes, or a .npy array\n"
               "                           (dims default to the array's shape, or 1,1,1,bytes)\n"
               "  --output BYTES           buffer length of a graph output, in graph order\n"
               "  --out-dir DIR            where output_<j>.raw and output_<j>.npy go (default .)\n"
               "  --expect J:FILE          compare output J with the bytes of FILE\n"
               "  --network N              network id, 0 to 99 (default 0)\n"
               "  --session-votes L1,L2,L3,L4  cast session votes at deserialize (K7 levels, ZTU clock level)\n"
               "  --execute-votes L1,L2,L3,L4  vote before and release after every execute\n"
               "  --priority P             thread priority of the executes (default 192)\n"
               "  --repeat N               execute N times and report the time per execute: median,\n"
               "                           interquartile spread, min and max (default 1)\n"
               "  --quiet                  hide the library's own log lines\n"
               "  --profile                after the executes, the cycles and microseconds of every op in\n"
               "                           the last execute (the graph's level-1 profile), by share, each\n"
               "                           op with its name as the blob gives it, and the total\n"
               "  @FILE                    read further arguments from FILE, one per line\n",
               KDU_RUNNER_DEFAULT_LIB);
}

// Expands @FILE arguments (one argument per line, blank lines and lines
// starting with # skipped; relative paths in the file stay as written).
bool expand_args(int argc, char** argv, std::vector<std::string>& out, std::string& err, int depth = 0) {
  // Slot 0 is the program name and is skipped. The arguments of a file are inserted where its
  // @FILE stood, so the order on the command line is kept.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '@') {
      // Stops a file that names itself, directly or through others. The command line is depth 0,
      // so five files may nest; an @FILE inside the fifth is refused.
      if (depth > 4) {
        err = "argument files nest too deeply";
        return false;
      }
      std::vector<uint8_t> bytes;
      if (!read_file(a.substr(1), bytes, err)) return false;
      std::stringstream ss(std::string(bytes.begin(), bytes.end()));
      std::string line;
      // The nested call skips its first entry as well, so the list needs a program name in front.
      std::vector<std::string> lines{"kdu_runner"};
      // A line is one argument as a whole: an option and its value go on two lines. Spaces at both
      // ends and a trailing carriage return are dropped, while spaces inside are kept, so paths
      // may contain them.
      while (std::getline(ss, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        size_t b = line.find_first_not_of(' ');
        if (b == std::string::npos || line[b] == '#') continue;
        lines.push_back(line.substr(b));
      }
      // The pointers refer to the strings in lines, so they are collected after the last
      // push_back, which could have moved the strings.
      std::vector<char*> sub;
      for (std::string& l : lines) sub.push_back(l.data());
      if (!expand_args(int(sub.size()), sub.data(), out, err, depth + 1)) return false;
    } else {
      out.push_back(a);
    }
  }
  return true;
}

// Walks the arguments once. A repeated single-value option overwrites the earlier one, whereas
// --input, --output and --expect add an entry each time. Checks that involve several options wait
// until the loop is done.
bool parse_options(std::vector<std::string> const& args, Options& o, std::string& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string const& a = args[i];
    // Takes the next argument as the value, whatever it looks like, so "--priority -5" works. It
    // advances i, but a still refers to the option itself, and the error names the right one.
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) {
        err = "option " + a + " needs a value";
        return false;
      }
      v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      // Takes effect at once, before later arguments or a missing blob can cause an error.
      usage(stdout);
      std::exit(0);
    } else if (a == "--profile") {
      o.profile = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--lib") {
      if (!value(o.lib)) return false;
    } else if (a == "--out-dir") {
      if (!value(o.out_dir)) return false;
    } else if (a == "--input") {
      if (!value(v)) return false;
      InputSpec in;
      // Searches from the right, so the path may contain colons itself. If what follows the last
      // colon is not exactly four numbers, the whole value is the path: "a:b.raw" has no dims,
      // "a:b.raw:1,2,3,4" does.
      const size_t colon = v.rfind(':');
      std::vector<uint32_t> dims;
      if (colon != std::string::npos && parse_list(v.substr(colon + 1), 4, dims)) {
        in.path = v.substr(0, colon);
        in.have_dims = true;
        std::copy(dims.begin(), dims.end(), in.dims);
      } else {
        in.path = v;
      }
      o.inputs.push_back(in);
    } else if (a == "--output") {
      uint32_t n;
      if (!value(v)) return false;
      if (!parse_u32(v, n)) {
        err = "output buffer length '" + v + "' is not a number of bytes";
        return false;
      }
      o.outputs.push_back(n);
    } else if (a == "--expect") {
      if (!value(v)) return false;
      // Here the first colon counts: the index has none, and FILE may contain some.
      const size_t colon = v.find(':');
      uint32_t j;
      if (colon == std::string::npos || !parse_u32(v.substr(0, colon), j) || colon + 1 == v.size()) {
        err = "--expect takes J:FILE, got '" + v + "'";
        return false;
      }
      o.expects.emplace_back(j, v.substr(colon + 1));
    } else if (a == "--network") {
      if (!value(v)) return false;
      if (!parse_u32(v, o.network) || o.network > 99) {
        err = "network id '" + v + "' is not between 0 and 99";
        return false;
      }
    } else if (a == "--session-votes" || a == "--execute-votes") {
      if (!value(v)) return false;
      // Picks the option's level vector, so one branch serves both vote options; the matching flag
      // is set below, after the list has parsed.
      std::vector<uint32_t>& levels = a == "--session-votes" ? o.session_levels : o.execute_levels;
      if (!parse_list(v, 4, levels)) {
        err = a + " takes four numbers L1,L2,L3,L4, got '" + v + "'";
        return false;
      }
      (a == "--session-votes" ? o.session_votes : o.execute_votes) = true;
    } else if (a == "--priority") {
      if (!value(v)) return false;
      if (!parse_i32(v, o.priority)) {
        err = "priority '" + v + "' is not a number";
        return false;
      }
    } else if (a == "--repeat") {
      if (!value(v)) return false;
      // Zero has to be refused: run takes the last and the median of the measured times, which
      // need at least one execute.
      if (!parse_u32(v, o.repeat) || o.repeat == 0) {
        err = "repeat count '" + v + "' is not a positive number";
        return false;
      }
    } else if (!a.empty() && a[0] == '-') {
      // A blob whose name starts with a dash must be written with a path, such as "./-name".
      err = "unknown option '" + a + "'";
      return false;
    } else if (o.blob.empty()) {
      o.blob = a;
    } else {
      err = "more than one blob given ('" + o.blob + "' and '" + a + "')";
      return false;
    }
  }
  if (o.blob.empty()) {
    err = "no blob given";
    return false;
  }
  // The counts have 8 bits each in the scalars word. Execute adds three request buffers to the
  // inputs and one descriptor buffer to the outputs: 3 + 252 = 255 and 1 + 254 = 255.
  if (o.inputs.size() > 252 || o.outputs.size() > 254) {
    err = "too many inputs or outputs for one remote call";
    return false;
  }
  // Checked after the loop because --expect may come before the --output it refers to.
  for (auto const& e : o.expects) {
    if (e.first >= o.outputs.size()) {
      err = "--expect names output " + std::to_string(e.first) + ", but only " + std::to_string(o.outputs.size()) +
            " outputs are given";
      return false;
    }
  }
  return true;
}

// ---- calling the library ---------------------------------------------------------

class Library {
 public:
  bool load(std::string const& path, std::string& err) {
    // A bare name would make dlopen search the system's library directories; the prefix ties it to
    // the current directory.
    const std::string p = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved symbol fail here with a message and not in the middle of a
    // call. The handle is not closed again, so the pointers looked up below stay valid until the
    // process ends.
    handle_ = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      char const* e = dlerror();
      err = "cannot load '" + p + "': " + (e != nullptr ? e : "unknown error");
      return false;
    }
    // This entry point is the one symbol that must exist. The lookups after it may give null, and
    // their users test for that.
    invoke_ = reinterpret_cast<InvokeFn>(dlsym(handle_, "dunor_kdu_v2_domains_skel_handle_invoke"));
    if (invoke_ == nullptr) {
      err = "'" + p + "' has no entry point dunor_kdu_v2_domains_skel_handle_invoke";
      return false;
    }
    uri_ = static_cast<char const*>(dlsym(handle_, "dunor_kdu_v2_domains_skel_handle_invoke_uri"));
    trace_entry_ = reinterpret_cast<TraceEntryFn>(dlsym(handle_, "corvane_nn_get_run_trace_entry"));
    last_cycles_ = reinterpret_cast<LastCyclesFn>(dlsym(handle_, "corvane_nn_get_last_execution_cycles"));
    version_ = static_cast<int32_t const*>(dlsym(handle_, "dunor_kdu_v2_domains_skel_handle_invoke_vemc_version"));
    return true;
  }
  char const* uri() const { return uri_; }
  int32_t const* version() const { return version_; }
  // The call interface's run-trace and cycle getters (null when the library
  // does not offer them).
  using TraceEntryFn = int (*)(uint32_t, int, unsigned*, unsigned*, unsigned*, unsigned*, unsigned*, unsigned*);
  using LastCyclesFn = int (*)(uint32_t, unsigned*, unsigned*);
  TraceEntryFn trace_entry() const { return trace_entry_; }
  LastCyclesFn last_cycles() const { return last_cycles_; }
  // Calls the skeleton, with file descriptor 1 pointed at /dev/null when quiet is set. Working on
  // the descriptor also catches output that bypasses this program's stdio. Stderr is left alone.
  // load must have succeeded first. The callers time the whole method, so flushes and redirection
  // count towards the printed times.
  int32_t invoke(uint64_t handle, uint32_t sc, RemoteArg* args, bool quiet) {
    // Sends the runner's own pending lines to the real stdout before the descriptor changes, or
    // they would be lost in quiet mode.
    std::fflush(stdout);
    int saved = -1;
    if (quiet) {
      saved = dup(1);
      const int null = ::open("/dev/null", O_WRONLY);
      // If either descriptor could not be had, the call still runs and its output stays visible.
      if (saved >= 0 && null >= 0) dup2(null, 1);
      if (null >= 0) ::close(null);
    }
    const int32_t r = invoke_(handle, sc, args);
    // Text the library left in a shared stdio buffer must go out while the redirection is still in
    // place.
    std::fflush(stdout);
    if (saved >= 0) {
      dup2(saved, 1);
      ::close(saved);
    }
    return r;
  }

 private:
  void* handle_ = nullptr;
  InvokeFn invoke_ = nullptr;
  char const* uri_ = nullptr;
  int32_t const* version_ = nullptr;
  TraceEntryFn trace_entry_ = nullptr;
  LastCyclesFn last_cycles_ = nullptr;
};

// The level-1 profile of the graph's last execute: for every op (keyed by
// the low word of its id) the cycles of its run-trace records, summed; time
// checks and records of no op are left out. Each op is named by its
// signature as the blob's op records give it. Rows go by share, largest
// first, then a total. Cycles are turned into microseconds by the ratio of
// the last execute's wall time to the graph's cycle count for it.
bool print_profile(Library const& lib, uint32_t graph_id, double last_execute_us, std::vector<uint8_t> const& blob) {
  // The caller ignores the result: a missing profile does not turn the run into a failure.
  if (lib.trace_entry() == nullptr) {
    std::printf("profile      the library offers no run-trace getter\n");
    return false;
  }
  unsigned count = 0, dummy = 0, tid = 0, fetch = 0;
  // Index -1 asks for the size of the trace: the first output is taken as the record count, and
  // the others are not used.
  if (lib.trace_entry()(graph_id, -1, &count, &dummy, &tid, &fetch, &dummy, &dummy) != 0) {
    std::printf("profile      the run trace of graph %" PRIu32 " cannot be read\n", graph_id);
    return false;
  }
  struct PerOp {
    uint32_t key = 0;
    uint64_t cycles = 0;
    unsigned records = 0;
  };
  std::vector<PerOp> ops;  // kept sorted by key while the trace is read
  uint64_t total = 0;
  unsigned total_records = 0;
  for (unsigned i = 0; i < count; ++i) {
    unsigned start = 0, end = 0, thread = 0, fn = 0, id_hi = 0, id_lo = 0;
    // Stops at the first record that cannot be read and reports those gathered so far.
    if (lib.trace_entry()(graph_id, int(i), &start, &end, &thread, &fn, &id_hi, &id_lo) != 0) break;
    if (fn == 0 || id_lo == 0) continue;  // a time check, or no op of the graph
    // The 32-bit unsigned difference stays right when the counter wraps between the two readings:
    // start 0xFFFFFF00 and end 0x00000100 give 512 cycles.
    const uint32_t cycles = uint32_t(end) - uint32_t(start);
    auto it = std::lower_bound(ops.begin(), ops.end(), uint32_t(id_lo),
                               [](PerOp const& e, uint32_t k) { return e.key < k; });
    // Inserting at the lower bound keeps the vector sorted, which the next search depends on. The
    // iterator is taken anew because an insert may reallocate.
    if (it == ops.end() || it->key != id_lo) it = ops.insert(it, PerOp{uint32_t(id_lo), 0, 0});
    it->cycles += cycles;
    it->records += 1;
    total += cycles;
    total_records += 1;
  }
  const std::vector<kdu_tools::BlobOpName> names = kdu_tools::blob_op_names(blob.data(), blob.size());
  auto name_of = [&names](uint32_t key) -> std::string {
    // The first op with a matching low word gives the name; an op the blob walk did not find is
    // shown as "-".
    for (kdu_tools::BlobOpName const& n : names)
      if (n.id_lo == key) return n.name;
    return "-";
  };
  // Ops with equal cycles stay in key order. From here on the vector is no longer sorted by key,
  // so it cannot be searched as above.
  std::stable_sort(ops.begin(), ops.end(), [](PerOp const& a, PerOp const& b) { return a.cycles > b.cycles; });
  double us_per_cycle = 0;
  unsigned lo = 0, hi = 0;
  if (lib.last_cycles() != nullptr && lib.last_cycles()(graph_id, &lo, &hi) == 0) {
    const uint64_t exec_cycles = (uint64_t(hi) << 32) | lo;
    // For example, 2000 us over 1,000,000 cycles is 0.002 us per cycle, and an op with 50,000
    // cycles shows 100.00 us. With no cycle count the ratio stays 0 and the column shows "-".
    if (exec_cycles != 0) us_per_cycle = last_execute_us / double(exec_cycles);
    std::printf("profile      %zu ops; last execute %" PRIu64 " cycles, %.1f us\n", ops.size(), exec_cycles,
                last_execute_us);
  } else {
    std::printf("profile      %zu ops\n", ops.size());
  }
  std::printf("             %-10s %12s %12s %7s %7s  %s\n", "op", "cycles", "us", "share", "records", "name");
  auto row = [us_per_cycle, total](char const* label, uint64_t cycles, unsigned records, std::string const& name) {
    // The share is relative to the summed op cycles, not to the execute's cycle count, so the
    // total row reads 100%. Records that overlap on different threads all count, and the total may
    // exceed the execute's own time.
    const double share = total == 0 ? 0.0 : 100.0 * double(cycles) / double(total);
    char us[32] = "-";
    if (us_per_cycle > 0) std::snprintf(us, sizeof us, "%.2f", double(cycles) * us_per_cycle);
    std::printf("             %-10s %12" PRIu64 " %12s %6.1f%% %7u  %s\n", label, cycles, us, share, records,
                name.c_str());
  };
  for (PerOp const& e : ops) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08" PRIx32, e.key);
    row(id, e.cycles, e.records, name_of(e.key));
  }
  row("total", total, total_records, "");
  return true;
}

// The p-quantile of sorted values, interpolated between the two nearest.
double quantile(std::vector<double> const& sorted, double p) {
  // Needs at least one value in ascending order. For 10, 20, 30, 50 and p = 0.75 the position is
  // 2.25, which gives 30 + (50 - 30) * 0.25 = 35.
  const double at = p * double(sorted.size() - 1);
  const size_t below = size_t(at);
  // Covers p = 1 and a single value, where there is no upper neighbour to read.
  if (below + 1 >= sorted.size()) return sorted.back();
  return sorted[below] + (sorted[below + 1] - sorted[below]) * (at - double(below));
}

double now_usec() {
  timespec ts;
  // The monotonic clock does not jump when the system time is set, so differences are usable as
  // durations.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

void report(char const* what, int method, int32_t r) {
  std::printf("%-12s status %" PRId32 " (0x%08" PRIx32 "): %s\n", what, r, uint32_t(r), meaning(method, r).c_str());
  // Flushed at once, so that the line is out even if the next call into the library ends the
  // process.
  std::fflush(stdout);
}

// Returns 2 when something is wrong before the first call, 1 when a call, a write or a comparison
// failed, and 0 otherwise. Once open has succeeded, later failures are recorded in ok and the run
// goes on, so that teardown and close still happen.
int run(Options const& o) {
  std::string err;
  // Everything is read and checked before the library is touched.
  std::vector<uint8_t> blob;
  if (!read_file(o.blob, blob, err)) {
    std::fprintf(stderr, "kdu_runner: blob: %s\n", err.c_str());
    return 2;
  }
  if (blob.empty()) {
    std::fprintf(stderr, "kdu_runner: blob '%s' is empty\n", o.blob.c_str());
    return 2;
  }
  std::vector<Array> inputs(o.inputs.size());
  for (size_t i = 0; i < o.inputs.size(); ++i) {
    std::vector<uint8_t> file;
    if (!read_file(o.inputs[i].path, file, err)) {
      std::fprintf(stderr, "kdu_runner: input %zu: %s\n", i, err.c_str());
      return 2;
    }
    // The suffix alone decides. For an array the header is stripped, and the graph gets just the
    // element bytes.
    if (ends_with(o.inputs[i].path, ".npy")) {
      if (!load_npy(o.inputs[i].path, file, inputs[i], err)) {
        std::fprintf(stderr, "kdu_runner: input %zu: %s\n", i, err.c_str());
        return 2;
      }
    } else {
      inputs[i].data = std::move(file);
      inputs[i].dims[3] = uint32_t(inputs[i].data.size());
    }
    // Dimensions given with --input win over the array's shape; the byte length sent stays that of
    // the data.
    if (o.inputs[i].have_dims) std::copy(o.inputs[i].dims, o.inputs[i].dims + 4, inputs[i].dims);
  }
  // Read up front so that a missing file is noticed before a possibly long run.
  std::vector<std::vector<uint8_t>> expected(o.expects.size());
  for (size_t k = 0; k < o.expects.size(); ++k) {
    if (!read_file(o.expects[k].second, expected[k], err)) {
      std::fprintf(stderr, "kdu_runner: expected output: %s\n", err.c_str());
      return 2;
    }
  }
  struct stat st;
  if (::stat(o.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "kdu_runner: output directory '%s' does not exist\n", o.out_dir.c_str());
    return 2;
  }

  Library lib;
  if (!lib.load(o.lib, err)) {
    std::fprintf(stderr, "kdu_runner: %s\n", err.c_str());
    return 2;
  }
  std::printf("library      %s\n", o.lib.c_str());
  if (lib.uri() != nullptr) std::printf("uri          %s\n", lib.uri());
  if (lib.version() != nullptr) std::printf("version      %" PRId32 "\n", *lib.version());
  // Collects failures from here on and decides the last line and the exit code.
  bool ok = true;

  // open: {name length}, name; the handle comes back in the output handle.
  uint64_t handle = 0;
  {
    const std::string name = lib.uri() != nullptr ? lib.uri() : "file:///libdunor_kdu_v2_skel.so";
    Buffer len(4);
    // The announced length includes the terminating zero that is appended below.
    len.put(0, uint32_t(name.size() + 1));
    std::vector<uint8_t> name_buf(name.begin(), name.end());
    name_buf.push_back(0);
    RemoteArg args[3] = {arg_of(len.bytes), arg_of(name_buf), {}};
    args[2].h = 0;
    // Two input buffers and one output handle: the scalars word is 0x00020001. No handle exists
    // yet, so 0 is passed.
    const int32_t r = lib.invoke(0, scalars(0, 2, 0, 0, 1), args, o.quiet);
    report("open", 0, r);
    // Without a handle there is nothing to tear down or close.
    if (r != 0) return 1;
    handle = args[2].h;
  }

  // deserialize: {network, blob length, session flag, four levels}, blob;
  // {graph id, power id} back.
  uint32_t graph_id = 0, power_id = 0;
  // Guards execute and teardown, both of which need the graph id; close runs either way.
  bool loaded = false;
  {
    Buffer head(28);
    head.put(0, o.network);
    head.put(4, uint32_t(blob.size()));
    // The same option fills the session flag in the execute and teardown requests.
    head.put(8, o.session_votes ? 1u : 0u);
    for (int k = 0; k < 4; ++k) head.put(12 + 4 * k, o.session_levels[k]);
    Buffer result(8);
    RemoteArg args[3] = {arg_of(head.bytes), arg_of(blob), arg_of(result.bytes)};
    const double t0 = now_usec();
    // Two buffers in and one out give the scalars word 0x02020100.
    const int32_t r = lib.invoke(handle, scalars(2, 2, 1, 0, 0), args, o.quiet);
    const double t1 = now_usec();
    report("deserialize", 2, r);
    if (r == 0) {
      graph_id = result.get(0);
      power_id = result.get(4);
      loaded = true;
      std::printf("             graph id %" PRIu32 ", power id %" PRIu32 ", %.1f us\n", graph_id, power_id, t1 - t0);
    } else {
      ok = false;
    }
  }

  // execute: {graph, n_in, n_out, network, power id, session flag, vote
  // bytes, levels, priority}, input descriptors, input data..., output
  // lengths; output descriptors and output data back.
  std::vector<std::vector<uint8_t>> out_bufs;
  // Six words per output: four dimensions, data length, element type. Declared outside the execute
  // block because the outputs are written and compared after it.
  Buffer out_desc(24 * o.outputs.size());
  bool executed = false;
  double last_execute_us = 0;
  if (loaded) {
    const uint32_t n_in = uint32_t(inputs.size()), n_out = uint32_t(o.outputs.size());
    Buffer head(48);
    head.put(0, graph_id);
    head.put(4, n_in);
    head.put(8, n_out);
    head.put(12, o.network);
    head.put(16, power_id);
    head.put(20, o.session_votes ? 1u : 0u);
    // Two separate bytes, set together from one option; the two bytes after them stay 0, and the
    // levels start at offset 28.
    head.bytes[24] = o.execute_votes ? 1 : 0;
    head.bytes[25] = o.execute_votes ? 1 : 0;
    for (int k = 0; k < 4; ++k) head.put(28 + 4 * k, o.execute_levels[k]);
    head.put(44, uint32_t(o.priority));
    // Of the 28 bytes per input, four dimensions and the data length fill the first 20; the rest
    // stays 0.
    Buffer in_desc(28 * n_in);
    for (uint32_t i = 0; i < n_in; ++i) {
      for (int k = 0; k < 4; ++k) in_desc.put(28 * i + 4 * k, inputs[i].dims[k]);
      in_desc.put(28 * i + 16, uint32_t(inputs[i].data.size()));
    }
    Buffer out_len(4 * n_out);
    for (uint32_t j = 0; j < n_out; ++j) {
      out_len.put(4 * j, o.outputs[j]);
      // The buffer has exactly the announced length, so the length word and the RemoteArg entry
      // agree.
      out_bufs.emplace_back(o.outputs[j], 0);
    }
    // The order is fixed: all input buffers first, then the output buffers. The entries point into
    // inputs, out_bufs and the request buffers, which must not change size until the last execute
    // is done.
    std::vector<RemoteArg> args;
    args.push_back(arg_of(head.bytes));
    args.push_back(arg_of(in_desc.bytes));
    for (Array& a : inputs) args.push_back(arg_of(a.data));
    args.push_back(arg_of(out_len.bytes));
    args.push_back(arg_of(out_desc.bytes));
    for (auto& b : out_bufs) args.push_back(arg_of(b));
    // The counts must match what was pushed above: with two inputs and one output there are 5 + 2
    // = 7 entries.
    const uint32_t sc = scalars(3, 3 + n_in, 1 + n_out, 0, 0);

    std::vector<double> times;
    int32_t last = 0;
    // Every pass reuses the same buffers, so the outputs left at the end are those of the last
    // execute. The first failure ends the loop.
    for (uint32_t k = 0; k < o.repeat; ++k) {
      const double t0 = now_usec();
      last = lib.invoke(handle, sc, args.data(), o.quiet);
      times.push_back(now_usec() - t0);
      if (last != 0) break;
    }
    char what[32];
    // Shows the executes actually made, including a failing last one, which may be fewer than
    // requested.
    std::snprintf(what, sizeof what, "execute x%zu", times.size());
    report(o.repeat > 1 ? what : "execute", 3, last);
    if (last == 0) {
      executed = true;
      // Taken before sorting, since print_profile pairs it with the library's cycle count for the
      // last execute.
      last_execute_us = times.back();
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      const double median = quantile(sorted, 0.5);
      const double spread = quantile(sorted, 0.75) - quantile(sorted, 0.25);
      std::printf("             per execute: median %.1f us, spread %.1f us (interquartile), min %.1f us, max %.1f us "
                  "(%zu runs)\n",
                  median, spread, sorted.front(), sorted.back(), sorted.size());
    } else {
      ok = false;
    }
  }

  // Must come before teardown, as the trace is looked up by the id of the loaded graph.
  if (executed && o.profile) print_profile(lib, graph_id, last_execute_us, blob);

  if (executed) {
    for (uint32_t j = 0; j < o.outputs.size(); ++j) {
      uint32_t dims[4];
      for (int k = 0; k < 4; ++k) dims[k] = out_desc.get(24 * j + 4 * k);
      const uint32_t data_len = out_desc.get(24 * j + 16);
      const uint32_t type = out_desc.get(24 * j + 20);
      std::printf("output %-5u dims %" PRIu32 "x%" PRIu32 "x%" PRIu32 "x%" PRIu32 ", %" PRIu32 " bytes, %s\n", j,
                  dims[0], dims[1], dims[2], dims[3], data_len, type_name(type));
      // The announced length comes from the library, so it is limited to the buffer before any
      // bytes are read.
      const size_t n = std::min<size_t>(data_len, out_bufs[j].size());
      if (data_len > out_bufs[j].size()) {
        std::printf("             the descriptor announces more bytes than the buffer holds; %zu written\n", n);
      }
      const std::string base = o.out_dir + "/output_" + std::to_string(j);
      if (!write_file(base + ".raw", out_bufs[j].data(), n, err)) {
        std::fprintf(stderr, "kdu_runner: %s\n", err.c_str());
        ok = false;
        // Goes on with the next output, so one failed write does not lose the others.
        continue;
      }
      const NpyType t = npy_type_of(type);
      std::vector<uint64_t> shape{dims[0], dims[1], dims[2], dims[3]};
      const uint64_t count = uint64_t(dims[0]) * dims[1] * dims[2] * dims[3];
      // The four dimensions are kept if they account for exactly n bytes; otherwise the array
      // becomes flat. With 42 bytes of Float32 it gets 42 / 4 = 10 elements.
      if (count * t.size != n) {
        shape = {n / t.size};
        std::printf("             dims do not cover the data bytes: the .npy array is flat\n");
      }
      // A flat array may leave a remainder that fills no whole element: in the case of 42 bytes
      // the .npy file holds 40, while the .raw file has them all.
      const size_t nbytes = size_t(shape.size() == 1 ? shape[0] * t.size : n);
      std::vector<uint8_t> img = npy_image(out_bufs[j].data(), nbytes, t.descr, shape);
      if (!write_file(base + ".npy", img.data(), img.size(), err)) {
        std::fprintf(stderr, "kdu_runner: %s\n", err.c_str());
        ok = false;
        continue;
      }
      std::printf("             written to %s.raw and %s.npy\n", base.c_str(), base.c_str());
    }
    for (size_t k = 0; k < o.expects.size(); ++k) {
      const uint32_t j = o.expects[k].first;
      // Compares against the same limited length that was written, so a descriptor announcing too
      // much cannot lead past the buffer.
      const uint32_t data_len = std::min<uint32_t>(out_desc.get(24 * j + 16), uint32_t(out_bufs[j].size()));
      std::vector<uint8_t> const& want = expected[k];
      // The size test has to come first, because std::equal reads as many output bytes as want
      // holds.
      bool same = want.size() == data_len && std::equal(want.begin(), want.end(), out_bufs[j].begin());
      if (same) {
        std::printf("output %-5u matches %s\n", j, o.expects[k].second.c_str());
      } else {
        // If one side is a prefix of the other, this ends up at the shorter length.
        size_t first = 0;
        while (first < want.size() && first < data_len && want[first] == out_bufs[j][first]) ++first;
        std::printf("output %-5u DIFFERS from %s (%u bytes against %zu, first difference at byte %zu)\n", j,
                    o.expects[k].second.c_str(), unsigned(data_len), want.size(), first);
        ok = false;
      }
    }
  }

  // Also reached after a failed execute, so that a loaded graph is released in every case where
  // the calls return.
  if (loaded) {
    Buffer td(16);
    td.put(0, graph_id);
    td.put(4, o.network);
    td.put(8, power_id);
    td.put(12, o.session_votes ? 1u : 0u);
    RemoteArg args[1] = {arg_of(td.bytes)};
    const int32_t r = lib.invoke(handle, scalars(4, 1, 0, 0, 0), args, o.quiet);
    report("teardown", 4, r);
    ok = ok && r == 0;
  }
  {
    // The handle goes both as the first parameter and as the one input handle, which gives the
    // scalars word 0x01000010.
    RemoteArg args[1];
    args[0].h = handle;
    const int32_t r = lib.invoke(handle, scalars(1, 0, 0, 1, 0), args, o.quiet);
    report("close", 1, r);
    ok = ok && r == 0;
  }
  std::printf("%s\n", ok ? "done" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string err;
  Options o;
  // The options are parsed only if every argument file could be read; either failure leaves its
  // message in err.
  if (!expand_args(argc, argv, args, err) || !parse_options(args, o, err)) {
    std::fprintf(stderr, "kdu_runner: %s\n", err.c_str());
    usage(stderr);
    return 2;
  }
  // Catches what the checks do not cover, chiefly running out of memory for the output buffers,
  // and ends with a message and code 2.
  try {
    return run(o);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "kdu_runner: %s\n", e.what());
    return 2;
  }
}
