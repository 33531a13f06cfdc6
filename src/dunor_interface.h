#pragma once
// The product interface: the five remote methods (open, close, deserialize,
// execute, teardown of networks 0 to 99) over the graph call interface, with
// a power client per network, power and clock votes, the caller's thread
// priority, one lock per network id and the colour conversion of the first
// input of networks 50 and 51.
//
// Power ids are the product interface's own: only ids that a deserialize
// issued and that no teardown has retired are accepted. Close waits for
// every operation in progress; a teardown waits for the executes that use
// its power id and for the running execute of its network id.
#include <cstdint>

extern "C" {

// One input or output of an execute as the skeleton unpacks it.
struct IoRecord {
  uint32_t dims[4];      // inputs: from the descriptor; outputs: filled by execute
  uint32_t data;         // address of the data buffer
  uint32_t length;       // inputs: data length; outputs: buffer length
  uint32_t word6;        // inputs: descriptor word 20; outputs: data length, filled by execute
  uint32_t word7;        // inputs: descriptor word 24; outputs: element type, filled by execute
};
static_assert(sizeof(IoRecord) == 32, "an io record is eight words");

int domains_open(char const* name, uint64_t* handle);
int domains_close(uint64_t handle);
int domains_deserialize(uint64_t handle, uint32_t* graph_id, uint32_t network_id, void const* blob,
                        uint32_t blob_length, uint32_t* power_id, uint32_t session_votes,
                        uint32_t const* vote_levels);
// votes: {vote before execute, release after execute}.
int domains_execute(uint64_t handle, uint32_t graph_id, IoRecord const* inputs, uint32_t n_inputs,
                    IoRecord* outputs, uint32_t n_outputs, uint32_t network_id, uint32_t power_id,
                    uint32_t session_votes, uint8_t const* votes, uint32_t const* vote_levels, int32_t priority);
int domains_teardown(uint64_t handle, uint32_t graph_id, uint32_t network_id, uint32_t power_id,
                     uint32_t session_votes);

}  // extern "C"

namespace dunor {

constexpr uint32_t kNetworkCount = 100;
constexpr int kNpxrAllocFailed = 0x10000001;

// Matrix-unit clock in MHz of a vote level (0 for a level outside 1 to 9).
uint32_t ztu_clock_mhz(uint32_t level);

// Test hooks. The NPXR intermediate of network 50 or 51 (null when none);
// reset: frees the intermediates and retires every power id (destroying
// their clients), leaving the mutex table as load leaves it.
IoRecord const* npxr_record_for_test(uint32_t network_id);
bool power_id_known_for_test(uint32_t power_id);
// True while a teardown of the power id waits for its executes.
bool power_id_retiring_for_test(uint32_t power_id);
void reset_for_test();

}  // namespace dunor
