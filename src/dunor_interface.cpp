// The product interface: networks by network id over the graph call
// interface, with power clients, votes, priorities, per-network locks and the
// colour conversion of the NPXR networks 50 and 51.
#include "graph/graph.h"

#ifdef KDU_FULL_GRAPH_OBJECT

#include "dunor_interface.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "c_interface.h"
#include "kernels/colour_conversion.h"
#include "nn_os.h"
#include "nn_os_units.h"
#include "platform/ksv.h"
#include "platform/tolk.h"
#include "util/logging.h"

static constexpr char kLogUnit[] = "dunor_interface";

namespace {

constexpr int kVersionMajor = 4;
constexpr int kVersionMinor = 2;
constexpr int kVersionPatch = 4;

// The camera frame of the NPXR networks: 640 pixels per row, luma rows of
// 640 bytes, the chroma plane 640 x 480 bytes after the luma plane whatever
// the height, RGB rows of 1920 bytes.
constexpr uint32_t kFrameWidth = 640;
// This is 307200 bytes. Network 51 has only 360 luma rows (230400 bytes), so 76800 bytes lie
// unused between its luma and its chroma.
constexpr uint32_t kChromaOffset = 640u * 480u;
constexpr uint32_t kRgbStride = 1920;

// Shape and byte size of the RGB tensor that the conversion fills and the network reads. The size
// is the product of the dimensions: 480 * 640 * 3 = 921600.
struct NpxrGeometry {
  uint32_t dims[4];
  uint32_t bytes;
};
// Indexed by network id minus 50, so is_npxr must hold before any lookup here or in State::npxr.
constexpr NpxrGeometry kNpxrGeometry[2] = {
    {{1, 480, 640, 3}, 921600},  // network 50
    {{1, 360, 640, 3}, 691200},  // network 51
};

bool is_npxr(uint32_t network_id) { return network_id == 50 || network_id == 51; }

// Bytes of the frame that the conversion reads for an NPXR network: the
// chroma plane starts 640 x 480 bytes in and holds height / 2 rows.
uint32_t npxr_frame_bytes(uint32_t network_id) {
  // Network 50 needs 307200 + 640 * 240 = 460800 bytes, network 51 needs 307200 + 640 * 180 =
  // 422400.
  return kChromaOffset + kFrameWidth * (kNpxrGeometry[network_id - 50].dims[1] / 2);
}

// The converted RGB input of one network, kept between executes. The raw pointer is stored because
// the aligned address inside the block cannot be handed back to the heap.
struct NpxrSlot {
  IoRecord* record = nullptr;  // from the RTOS heap
  void* raw = nullptr;         // the data buffer's heap block (record->data is 128-aligned inside it)
};

// Both fields are read and written under ids_mutex. Once retiring is set no new user is admitted,
// so users can only fall.
struct PowerIdState {
  unsigned users = 0;     // executes using the id
  bool retiring = false;  // a teardown waits to destroy it
};

// Process-wide state behind the entry points. Locks nest in one order: domain first, then a
// network mutex, then global; ids_mutex is held only briefly for the power id table, under domain
// where an operation is running.
struct State {
  // Shared by deserialize, execute and teardown; exclusive for open and
  // close, which rebuild and destroy the mutex table.
  std::shared_mutex domain;
  // Changes only while domain is held exclusively, so a shared holder that reads true can rely on
  // the mutexes until it lets go.
  bool mutexes_live = false;
  // Indexed by network id; the entry points reject ids of kNetworkCount or more before they get
  // here.
  tolk_mutex_t network[dunor::kNetworkCount];
  tolk_mutex_t global;  // the NPXR intermediates
  NpxrSlot npxr[2];

  std::mutex ids_mutex;
  std::condition_variable ids_changed;
  // Keyed by the 32-bit address of each id's heap block, which also serves as the power client
  // pointer.
  std::unordered_map<uint32_t, PowerIdState> power_ids;
};

// Built on first use; the language makes that construction happen once even when several threads
// arrive together.
State& state() {
  static State s;
  return s;
}

// The caller holds domain exclusively, here and in destroy_mutexes. Operations take these mutexes
// only while holding domain shared, so none is locked or awaited when the table changes.
void init_mutexes(State& s) {
  for (tolk_mutex_t& m : s.network) tolk_mutex_init(&m);
  tolk_mutex_init(&s.global);
  s.mutexes_live = true;
}

void destroy_mutexes(State& s) {
  for (tolk_mutex_t& m : s.network) tolk_mutex_destroy(&m);
  tolk_mutex_destroy(&s.global);
  s.mutexes_live = false;
}

// Holds the domain for one operation; brings the mutex table up when no open
// (or a close) left it down.
class DomainUse {
 public:
  DomainUse() : s_(state()) {
    // A shared lock cannot be upgraded in place, so it is dropped before the exclusive one is
    // taken. A close may slip in after the table is built, hence another pass that checks again
    // under the shared lock.
    for (;;) {
      s_.domain.lock_shared();
      if (s_.mutexes_live) return;
      s_.domain.unlock_shared();
      std::unique_lock<std::shared_mutex> lock(s_.domain);
      // Another thread may have built the table between the two locks; initializing it twice would
      // reset mutexes already in use.
      if (!s_.mutexes_live) init_mutexes(s_);
    }
  }
  ~DomainUse() { s_.domain.unlock_shared(); }
  DomainUse(DomainUse const&) = delete;
  DomainUse& operator=(DomainUse const&) = delete;

 private:
  State& s_;
};

// Holds one mutex for a scope, so the early returns in run_network release it as well.
class Locked {
 public:
  explicit Locked(tolk_mutex_t& m) : m_(m) { tolk_mutex_lock(&m_); }
  ~Locked() { tolk_mutex_unlock(&m_); }
  Locked(Locked const&) = delete;
  Locked& operator=(Locked const&) = delete;

 private:
  tolk_mutex_t& m_;
};

// Records and ids carry addresses as 32-bit words; these two convert between such a word and a
// pointer, without loss where pointers are 32 bits wide.
inline void* word_addr(uint32_t w) { return reinterpret_cast<void*>(uintptr_t(w)); }
inline uint32_t addr_word(void const* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// ---- power ids ---------------------------------------------------------------

// A new power id: the address of a one-byte heap block; 0 when the heap has
// none.
uint32_t issue_power_id() {
  // The block's content is not used, only its address. No other live block can share that address,
  // so the id stays unique until the block is freed, which happens after the id has left the
  // table.
  void* block = std::malloc(1);
  if (block == nullptr) return 0;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.ids_mutex);
  s.power_ids[addr_word(block)] = PowerIdState{};
  return addr_word(block);
}

// Marks the id as used by an execute; false for an id that was not issued or
// is being torn down.
bool pin_power_id(uint32_t id) {
  // An execute pins the id before it uses the client and unpins it after the last use; in between,
  // retire_power_id cannot complete.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.ids_mutex);
  auto it = s.power_ids.find(id);
  if (it == s.power_ids.end() || it->second.retiring) return false;
  ++it->second.users;
  return true;
}

void unpin_power_id(uint32_t id) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.ids_mutex);
  auto it = s.power_ids.find(id);
  // Only the drop to zero matters to a waiting teardown, so other decrements wake nobody.
  if (it != s.power_ids.end() && --it->second.users == 0) s.ids_changed.notify_all();
}

// Takes the id out of circulation once no execute uses it; the caller then
// owns its client and its block. False for an id that was not issued or that
// another teardown already took.
bool retire_power_id(uint32_t id) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.ids_mutex);
  auto it = s.power_ids.find(id);
  if (it == s.power_ids.end() || it->second.retiring) return false;
  // Set before the wait, so new executes are refused and the wait cannot be prolonged by fresh
  // users. A second teardown of the same id fails the test above.
  it->second.retiring = true;
  // The wait releases ids_mutex, and an id issued meanwhile may rehash the map and invalidate the
  // iterator. The entry is therefore looked up, and later erased, by key.
  s.ids_changed.wait(lock, [&] { return s.power_ids.at(id).users == 0; });
  s.power_ids.erase(id);
  return true;
}

// Destroys the power client of a retired id and frees its block.
void destroy_power_client(uint32_t id) {
  void* client = word_addr(id);
  KSV_power_destroy_client_fn destroy = ksv_find_power_destroy_client();
  // Without a destroy function the absent code stands in as the result, so the outcome is logged
  // as an error.
  const int r = destroy != nullptr ? destroy(client) : int(NN_OS_DESTROY_CLIENT_ABSENT);
  // Freed whatever the result, but only after the destroy call, which is given this address as the
  // client. The id must have been retired first.
  std::free(client);
  if (r == 0) {
    NN_LOG("%s:462:Context ID destroyed successfully\n");
  } else {
    NN_LOG("%s:458:ERROR:Failed to destroy KSV client %d, result %d\n", int(id), r);
  }
}

// ---- NPXR intermediates ----------------------------------------------------

int make_npxr_intermediate(uint32_t network_id) {
  // Callers hold the network's mutex and the global one. Repeated deserializes of a network keep
  // the existing record and buffer and only rewrite the shape and length.
  NpxrSlot& slot = state().npxr[network_id - 50];
  NpxrGeometry const& geo = kNpxrGeometry[network_id - 50];
  if (slot.record == nullptr) {
    NN_LOG("%s:46:Malloc for NPXR intermediate tensor\n");
    slot.record = static_cast<IoRecord*>(tolk_malloc(sizeof(IoRecord)));
    if (slot.record == nullptr) {
      NN_LOG("%s:49:ERROR:NPXR malloc intermediate tensor for network input failure.\n");
      return dunor::kNpxrAllocFailed;
    }
    // Zeroing makes data 0, the mark of a record without a buffer. If the buffer allocation below
    // fails, the record stays and a later call goes on from there.
    std::memset(slot.record, 0, sizeof(IoRecord));
  }
  if (slot.record->data == 0) {
    NN_LOG("%s:57:Malloc tensor data\n");
    // The 127 spare bytes leave room to move the start up to a multiple of 128. A block at 0x1004
    // gives 0x1083 & ~127 = 0x1080.
    void* raw = tolk_malloc(geo.bytes + 127);
    if (raw == nullptr) {
      NN_LOG("%s:60:ERROR:Malloc data buffer for network input intermediate tensor failure.\n");
      return dunor::kNpxrAllocFailed;
    }
    const uint32_t aligned = (addr_word(raw) + 127u) & ~127u;
    std::memset(word_addr(aligned), 0, geo.bytes);
    slot.raw = raw;
    slot.record->data = aligned;
  }
  std::memcpy(slot.record->dims, geo.dims, sizeof geo.dims);
  slot.record->length = geo.bytes;
  return 0;
}

// Needs the same two mutexes as creation. The buffer goes before the record and the slot is
// cleared, so a second call finds nothing to free and a later deserialize allocates afresh.
void free_npxr_intermediate(uint32_t network_id) {
  NpxrSlot& slot = state().npxr[network_id - 50];
  if (slot.record == nullptr) return;
  NN_LOG("%s:84:Free NPXR intermediate buffers\n");
  if (slot.raw != nullptr) tolk_free(slot.raw);
  tolk_free(slot.record);
  slot = NpxrSlot{};
}

// ---- execute -------------------------------------------------------------------

// Steps under the network's mutex and after it: the frame conversion, the
// definitions, the call interface's execute and the output records.
int run_network(uint32_t graph_id, IoRecord const* inputs, uint32_t n_inputs, IoRecord* outputs,
                uint32_t n_outputs, uint32_t network_id) {
  State& s = state();
  TensorDef* in_defs = nullptr;
  TensorDef* out_defs = nullptr;
  int e = 0;
  {
    // Held across both conversion and execute, because executes of one NPXR network share a single
    // RGB buffer; a second one would otherwise overwrite the frame being read. Executes of
    // different networks do not exclude each other here.
    Locked net(s.network[network_id]);
    if (is_npxr(network_id)) {
      if (network_id == 51) {
        NN_LOG("%s:335:Start NPXRv cc\n");
      } else {
        NN_LOG("%s:326:Start NPXR cc\n");
      }
      IoRecord const* rgb = s.npxr[network_id - 50].record;
      // True when no deserialize has set up the buffer or a teardown has freed it. Nothing is
      // allocated yet, so this and the next two checks can simply return.
      if (rgb == nullptr || rgb->data == 0) {
        NN_LOG("%s:321:ERROR:No NPXR intermediate for network %d\n", int(network_id));
        return -1;
      }
      if (n_inputs != 1 || inputs == nullptr) {
        NN_LOG("%s:322:ERROR:Network %d takes one frame, got %d inputs\n", int(network_id), int(n_inputs));
        return -1;
      }
      // Checked against the bytes the conversion reads, not the RGB size: a 460800-byte frame
      // suffices for network 50 although its tensor has 921600 bytes.
      if (inputs[0].length < npxr_frame_bytes(network_id) || inputs[0].data == 0) {
        NN_LOG("%s:323:ERROR:Frame for network %d needs %u bytes, but only found %u bytes\n", int(network_id),
               unsigned(npxr_frame_bytes(network_id)), unsigned(inputs[0].length));
        return 6;
      }
      auto const* luma = static_cast<uint8_t const*>(word_addr(inputs[0].data));
      (void)convert_ycbcr420_rgb888(int32_t(kFrameWidth), kNpxrGeometry[network_id - 50].dims[1],
                                    int32_t(kFrameWidth), kFrameWidth, luma, luma + kChromaOffset,
                                    static_cast<uint8_t*>(word_addr(rgb->data)), kRgbStride);
      if (network_id == 51) {
        NN_LOG("%s:340:End NPXRv cc\n");
      } else {
        NN_LOG("%s:331:End NPXR cc\n");
      }
      // From here the network sees the converted tensor instead of the camera frame. Only the
      // local pointer changes; the caller's record is untouched.
      inputs = rgb;
      n_inputs = 1;
    }

    // Bounds the counts so that the multiplications below cannot wrap in 32 bits and yield an
    // array too small for the loops.
    constexpr uint32_t kMaxDefs = UINT32_MAX / sizeof(TensorDef);
    if (n_inputs > kMaxDefs || n_outputs > kMaxDefs) return -1;
    if (n_inputs > 0) in_defs = static_cast<TensorDef*>(tolk_malloc(n_inputs * sizeof(TensorDef)));
    if (n_outputs > 0) out_defs = static_cast<TensorDef*>(tolk_malloc(n_outputs * sizeof(TensorDef)));
    // A zero count leaves its array null on purpose, so null is a failure only where entries were
    // asked for.
    if ((n_inputs > 0 && in_defs == nullptr) || (n_outputs > 0 && out_defs == nullptr)) {
      NN_LOG("%s:352:ERROR:No memory for the tensor definitions of network %d\n", int(network_id));
      tolk_free(in_defs);
      tolk_free(out_defs);
      return -1;
    }
    for (uint32_t i = 0; i < n_inputs; ++i) {
      TensorDef& d = in_defs[i];
      // Clears the fields that are not assigned below, since the heap block arrives uninitialized.
      std::memset(&d, 0, sizeof d);
      std::memcpy(d.dims, inputs[i].dims, sizeof inputs[i].dims);
      d.rank = 4;
      d.data = inputs[i].data;
      d.buffer_length = inputs[i].length;
    }
    // Output definitions carry only the buffer and its capacity; their dimensions go in as zeros
    // and are read back after the execute.
    for (uint32_t j = 0; j < n_outputs; ++j) {
      TensorDef& d = out_defs[j];
      std::memset(&d, 0, sizeof d);
      d.rank = 4;
      d.data = outputs[j].data;
      d.buffer_length = outputs[j].length;
    }
    NN_LOG("%s:365:Start n/w exe %d\n", int(network_id));
    // An error is kept in e rather than returned at once, so the records are still updated and
    // both arrays freed.
    e = corvane_nn_execute(graph_id, in_defs, n_inputs, out_defs, n_outputs);
    NN_LOG("%s:367:End n/w exe %d, %d\n", int(network_id), e);
  }
  // Works on this call's own arrays, so the network mutex is already released. It runs after a
  // failed execute too, and length, which held the capacity on entry, is replaced by the
  // definition's buffer_length.
  for (uint32_t j = 0; j < n_outputs; ++j) {
    std::memcpy(outputs[j].dims, out_defs[j].dims, sizeof outputs[j].dims);
    outputs[j].length = out_defs[j].buffer_length;
    outputs[j].word6 = out_defs[j].data_length;
    outputs[j].word7 = out_defs[j].element_type;
  }
  tolk_free(in_defs);
  tolk_free(out_defs);
  if (e != 0) NN_LOG("%s:386:ERROR:corvane_nn_execute failure with error %d\n", e);
  return e;
}

// Counts 192 ticks as 10 microseconds: t0 = 100 and t1 = 292 give 15 - 5 = 10. Each time is
// rounded down before the subtraction, so the result can differ from the exact value by less than
// one microsecond.
uint32_t elapsed_usec(uint64_t t0, uint64_t t1) { return uint32_t(t1 * 10 / 192 - t0 * 10 / 192); }

}  // namespace

namespace dunor {

// Level 9 gives 672; level 0 and levels from 10 up give 0.
uint32_t ztu_clock_mhz(uint32_t level) {
  static constexpr uint32_t kMhz[10] = {0, 308, 312, 320, 384, 448, 512, 576, 640, 672};
  return level < 10 ? kMhz[level] : 0;
}

IoRecord const* npxr_record_for_test(uint32_t network_id) {
  return is_npxr(network_id) ? state().npxr[network_id - 50].record : nullptr;
}

bool power_id_known_for_test(uint32_t power_id) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.ids_mutex);
  return s.power_ids.count(power_id) != 0;
}

bool power_id_retiring_for_test(uint32_t power_id) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.ids_mutex);
  auto it = s.power_ids.find(power_id);
  return it != s.power_ids.end() && it->second.retiring;
}

void reset_for_test() {
  State& s = state();
  // Waits until no operation holds the domain. No id is then pinned, which is why the ids can be
  // destroyed below without being retired one by one.
  std::unique_lock<std::shared_mutex> domain(s.domain);
  free_npxr_intermediate(50);
  free_npxr_intermediate(51);
  std::unordered_map<uint32_t, PowerIdState> ids;
  {
    std::lock_guard<std::mutex> lock(s.ids_mutex);
    // Emptying the table by swap keeps ids_mutex free during the destroy calls.
    ids.swap(s.power_ids);
  }
  for (auto const& [id, st] : ids) {
    KSV_power_destroy_client_fn destroy = ksv_find_power_destroy_client();
    if (destroy != nullptr) (void)destroy(word_addr(id));
    std::free(word_addr(id));
  }
  // Leaves the table down; the next DomainUse or open builds it again.
  if (s.mutexes_live) destroy_mutexes(s);
}

}  // namespace dunor

extern "C" {

int domains_open(char const*, uint64_t* handle) {
  NN_LOG("%s:131:Start domains_open\n");
  NN_LOG("%s:132:DUNOR KDU version: %d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionPatch);
  if (handle == nullptr) {
    NN_LOG("%s:136:ERROR:NULL domain handle\n");
  } else {
    *handle = 0xdeadc0deu;
    (void)corvane_nn_remove_default_vote();
    State& s = state();
    // Waits for running operations before the mutexes are rebuilt. Power ids and NPXR buffers from
    // earlier deserializes are kept.
    std::unique_lock<std::shared_mutex> domain(s.domain);
    if (s.mutexes_live) destroy_mutexes(s);
    init_mutexes(s);
  }
  NN_LOG("%s:154:End domains_open\n");
  return 0;
}

int domains_close(uint64_t) {
  NN_LOG("%s:160:Start domains_close\n");
  State& s = state();
  {
    // Waits for every operation in progress.
    std::unique_lock<std::shared_mutex> domain(s.domain);
    // Only the mutex table goes; graphs, power ids and NPXR buffers remain until their own
    // teardown, and a later operation brings the table back through DomainUse.
    if (s.mutexes_live) destroy_mutexes(s);
  }
  NN_LOG("%s:172:End domains_close\n");
  return 0;
}

int domains_deserialize(uint64_t, uint32_t* graph_id, uint32_t network_id, void const* blob, uint32_t blob_length,
                        uint32_t* power_id, uint32_t session_votes, uint32_t const* levels) {
  NN_LOG("%s:186:Start deserialize for %d\n", int(network_id));
  NN_LOG("%s:187:DUNOR KDU version: %d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionPatch);
  if (network_id >= dunor::kNetworkCount) {
    NN_LOG("%s:189:ERROR:Network id %u is not between 0 and 99\n", unsigned(network_id));
    return -1;
  }
  if (graph_id == nullptr || power_id == nullptr || levels == nullptr) return -1;
  *graph_id = 0;
  *power_id = 0;
  // Declared before any Locked, so it is destroyed last and the mutexes outlive their holders.
  DomainUse domain;
  State& s = state();

  const uint32_t pid = issue_power_id();
  if (pid == 0) {
    NN_LOG("%s:191:ERROR:Cannot make a power id for network %d\n", int(network_id));
    return -1;
  }
  *power_id = pid;
  NN_LOG("%s:192:Created power id: %u for network %d\n", unsigned(pid), int(network_id));
  void* client = word_addr(pid);

  // A raised vote for the duration of the load only: it is released right after, whether or not
  // the load worked. A failure of either vote is logged and does not stop the deserialize.
  int v = corvane_nn_power_vote(client, 9, 9, 9, 0);
  if (v != 0) NN_LOG("%s:200:ERROR:Vote to RevuvIzod failed before deserialize, %d\n", v);
  int r = corvane_nn_deserialize(graph_id, blob, blob_length);
  const int rel = corvane_nn_power_vote(client, 0, 0, 0, 0);
  if (rel != 0) NN_LOG("%s:209:ERROR:Release power failed after deserialize, %d\n", rel);

  bool session_k7 = false;
  if (r != 0) {
    NN_LOG("%s:214:ERROR:corvane_nn_deserialize failed with error %d\n", r);
  } else if (session_votes == 1) {
    v = corvane_nn_power_vote(client, levels[0], levels[1], levels[2], 1);
    if (v != 0) {
      NN_LOG("%s:225:ERROR:Per session K7 clock vote failed, %d\n", v);
      r = v;
    } else {
      // Set only once the vote is in place, so the undo below releases just what was taken, even
      // when the clock vote that follows fails.
      session_k7 = true;
      // The levels array needs four entries: the first three go to the power vote and the fourth
      // selects the clock.
      const uint32_t f = dunor::ztu_clock_mhz(levels[3]);
      const int w = corvane_nn_ztu_clock_vote(client, 0, f, f, f, 0);
      if (w != 0) {
        NN_LOG("%s:237:ERROR:Per session ZTU clock vote failed, %d\n", w);
        r = w;
      }
    }
  }
  if (r == 0 && is_npxr(network_id)) {
    // Network mutex first, then global, the same order as in teardown, so the two cannot deadlock.
    Locked net(s.network[network_id]);
    Locked global(s.global);
    r = make_npxr_intermediate(network_id);
  }

  if (r != 0) {
    // Undo what this deserialize made: the graph (with its VTCM), the session
    // vote, the power client and its id.
    if (*graph_id != 0) {
      (void)corvane_nn_teardown(*graph_id);
      *graph_id = 0;
    }
    if (session_k7) (void)corvane_nn_power_vote(client, 0, 0, 0, 1);
    // The block is freed only if this call took the id out of the table, so it cannot be freed
    // twice.
    if (retire_power_id(pid)) destroy_power_client(pid);
    *power_id = 0;
  }
  NN_LOG("%s:255:End deserialize for network %d, return %d\n", int(network_id), r);
  return r;
}

int domains_execute(uint64_t, uint32_t graph_id, IoRecord const* inputs, uint32_t n_inputs, IoRecord* outputs,
                    uint32_t n_outputs, uint32_t network_id, uint32_t power_id, uint32_t session_votes,
                    uint8_t const* votes, uint32_t const* levels, int32_t priority) {
  NN_LOG("%s:272:<%d.%d.%d> Start exe %d, prio %d\n", kVersionMajor, kVersionMinor, kVersionPatch,
         int(network_id), int(priority));
  const uint64_t t0 = tolk_read_timer();
  if (network_id >= dunor::kNetworkCount) {
    NN_LOG("%s:275:ERROR:Network id %u is not between 0 and 99\n", unsigned(network_id));
    return -1;
  }
  if (votes == nullptr || levels == nullptr || (n_inputs > 0 && inputs == nullptr) ||
      (n_outputs > 0 && outputs == nullptr)) {
    return -1;
  }
  DomainUse domain;
  // Pinned before the client is touched. There is no return between here and the unpin at the end;
  // one added there would have to unpin first, or a teardown of this id would wait forever.
  if (!pin_power_id(power_id)) {
    NN_LOG("%s:277:ERROR:Unknown power id %u for network %d\n", unsigned(power_id), int(network_id));
    return -1;
  }
  void* client = word_addr(power_id);
  const bool session = session_votes != 0;
  int e = 0;

  // votes[0] asks for the votes before the run and votes[1] for their release after it,
  // independently. Passing {1, 0} and later {0, 1} keeps them up across several executes.
  if (!session && votes[0] != 0) {
    const int v = corvane_nn_power_vote(client, levels[0], levels[1], levels[2], 0);
    if (v != 0) {
      NN_LOG("%s:287:ERROR:Per execute K7 clock vote failed, %d\n", v);
      e = v;
    } else {
      const uint32_t f = dunor::ztu_clock_mhz(levels[3]);
      const int w = corvane_nn_ztu_clock_vote(client, 0, f, f, f, 0);
      if (w != 0) {
        NN_LOG("%s:297:ERROR:Per execute ZTU clock vote failed, %d\n", w);
        e = w;
      }
    }
    (void)corvane_nn_set_ztu_implicit_pwr_ctrl(graph_id, 0);
    (void)corvane_nn_ztu_power(graph_id, 1);
  }
  // A failed vote or priority change skips the network run but not the release below.
  if (e == 0) {
    e = nn_os_set_current_thread_priority(priority);
    if (e != 0) NN_LOG("%s:314:ERROR:Set priority failure, %d\n", e);
  }
  if (e == 0) e = run_network(graph_id, inputs, n_inputs, outputs, n_outputs, network_id);

  // Runs even after an error, so votes already taken do not linger. A release error replaces the
  // earlier value of e as the return code.
  if (!session && votes[1] != 0) {
    const int r1 = corvane_nn_power_vote(client, 0, 0, 0, 0);
    if (r1 != 0) {
      NN_LOG("%s:396:ERROR:Per execute K7 clock release failed, %d\n", r1);
      e = r1;
    } else {
      const int r2 = corvane_nn_ztu_clock_vote(client, 0, 0, 0, 0, 0);
      if (r2 != 0) {
        NN_LOG("%s:403:ERROR:Per execute ZTU clock release failed, %d\n", r2);
        e = r2;
      }
    }
    (void)corvane_nn_set_ztu_implicit_pwr_ctrl(graph_id, 1);
    (void)corvane_nn_ztu_power(graph_id, 0);
  }
  const uint64_t t1 = tolk_read_timer();
  NN_LOG("%s:417:End exe %d, %u us, %d\n", int(network_id), unsigned(elapsed_usec(t0, t1)), e);
  // Comes after the last use of the client, since a waiting teardown may destroy it as soon as the
  // count reaches zero.
  unpin_power_id(power_id);
  return e;
}

int domains_teardown(uint64_t, uint32_t graph_id, uint32_t network_id, uint32_t power_id, uint32_t session_votes) {
  NN_LOG("%s:428:Start teardown for network %d\n", int(network_id));
  NN_LOG("%s:429:DUNOR KDU version: %d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionPatch);
  if (network_id >= dunor::kNetworkCount) {
    NN_LOG("%s:431:ERROR:Network id %u is not between 0 and 99\n", unsigned(network_id));
    return -1;
  }
  DomainUse domain;
  State& s = state();
  // Waits for the executes that use the power id; an id this interface did
  // not issue (or already retired) is refused and nothing is torn down.
  if (!retire_power_id(power_id)) {
    NN_LOG("%s:433:ERROR:Unknown power id %u for network %d\n", unsigned(power_id), int(network_id));
    return -1;
  }
  void* client = word_addr(power_id);
  // The votes are released through the client, so this has to precede its destruction. Failures
  // here are logged and the teardown goes on.
  if (session_votes == 1) {
    const int r1 = corvane_nn_power_vote(client, 0, 0, 0, 1);
    if (r1 != 0) {
      NN_LOG("%s:441:ERROR:Per session K7 clock release failed, %d\n", r1);
    } else {
      const int r2 = corvane_nn_ztu_clock_vote(client, 0, 0, 0, 0, 0);
      if (r2 != 0) NN_LOG("%s:448:ERROR:Per session ZTU clock release failed, %d\n", r2);
    }
  }
  destroy_power_client(power_id);
  if (is_npxr(network_id)) {
    Locked net(s.network[network_id]);
    Locked global(s.global);
    free_npxr_intermediate(network_id);
  }
  // The return value comes from this call alone; the id and the NPXR buffers are already gone if
  // it fails, so repeating the teardown with the same power id is refused.
  const int r = corvane_nn_teardown(graph_id);
  if (r != 0) NN_LOG("%s:479:ERROR:corvane_nn_teardown failure with error %d\n", r);
  NN_LOG("%s:482:End teardown for network %d, return %d\n", int(network_id), r);
  return r;
}

}  // extern "C"

#endif  // KDU_FULL_GRAPH_OBJECT
