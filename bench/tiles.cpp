// Tile gather (read_tile) and scatter (write_tile) of 8-bit flat and crouton
// tensors, whole tensors tile by tile, against memcpy of the same bytes.
// Bytes processed = the tensor's bytes moved per pass.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc/fake_allocator.h"
#include "graph/graph.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tile_walkers.h"

namespace {

// Owns what one benchmark needs: a graph, one output definition, and a flat and a crouton tensor
// of the same shape built from it. The constructor allocates and fills all storage, so setup stays
// outside the timed loops. The benchmarks pass the tensors to gather, scatter or raw_copy_by_tiles
// and take their byte count from bytes().
struct Fixture {
  Graph graph{0u};
  Graph& g() { return graph; }
  // Takes the graph's address, so it is declared after graph and destroyed before it.
  kora::FakeAllocator alloc{&graph};
  std::vector<void*> owned;
  OutputDef od{};
  ConcreteTensor<Tdefs::QuantUint8>* flat = nullptr;
  ConcreteTensor<Tdefs::QUint8Crouton>* crouton = nullptr;
  uint32_t dims[4];

  Fixture(uint32_t h, uint32_t w, uint32_t d, unsigned row_pad, unsigned col_pad) : dims{1, h, w, d} {
    od.rank = 4;
    od.dtype = DType::QUInt8;
    od.stepsize = 1.0f;
    for (unsigned i = 0; i < 4; ++i) od.dims[i] = dims[i];
    flat = new ConcreteTensor<Tdefs::QuantUint8>(nullptr, od, g());
    flat->set_raw_data_despite_danger(get(flat->total_storage_bytes(), 128));
    // The pattern wraps every 256 bytes; the crouton blocks keep the zeros that get() writes.
    for (unsigned i = 0; i < flat->total_storage_bytes(); ++i) static_cast<uint8_t*>(flat->raw_data())[i] = uint8_t(i);
    crouton = new ConcreteTensor<Tdefs::QUint8Crouton>(nullptr, od, g());
    if (row_pad != 0 || col_pad != 0) crouton->change_pad({0, row_pad, col_pad, 0}, alloc);
    // The block table is walked after change_pad, so its length is the padded tensor's and each
    // entry gets its own 2048-byte block.
    for (unsigned i = 0; i < crouton->blocktab_len(); ++i) crouton->blocktab_ptr()[i] = get(2048, 2048);
  }
  ~Fixture() {
    // The tensors go first, while the graph and the storage they point to still exist.
    delete flat;
    delete crouton;
    for (void* p : owned) std::free(p);
  }
  void* get(size_t bytes, size_t align) {
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: 100
    // bytes at 128 become 128.
    void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align);
    // Writing the bytes here also takes the first-touch page faults before timing starts.
    std::memset(p, 0, bytes);
    owned.push_back(p);
    return p;
  }
  // Counts elements of one byte each, without padding, so padded and unpadded runs report
  // comparable rates.
  int64_t bytes() const { return int64_t(dims[0]) * dims[1] * dims[2] * dims[3]; }
};

// Every tile of the tensor read into one buffer (the reader's copy is what is timed).
void gather(benchmark::State& state, Tensor const& t, uint32_t const* dims, unsigned flags) {
  alignas(128) uint8_t buf[2048];
  for (auto _ : state) {
    // A tile is 8 x 8 x 32 = 2048 bytes, the size of buf. Dimensions must be multiples of these
    // steps for a pass to match bytes(): 64 x 64 x 64 gives 8 x 8 x 2 = 128 tiles, 262144 bytes.
    for (uint32_t h = 0; h < dims[1]; h += 8)
      for (uint32_t w = 0; w < dims[2]; w += 8)
        for (uint32_t d = 0; d < dims[3]; d += 32) {
          auto const* p = t.read_tile(flags | 8, buf, 0, int(h), int(w), int(d));
          benchmark::DoNotOptimize(p);
        }
    benchmark::ClobberMemory();
  }
}

void scatter(benchmark::State& state, Tensor& t, uint32_t const* dims) {
  alignas(128) uint8_t buf[2048];
  // One buffer feeds all tiles, so the source stays in cache and the cost measured is mainly the
  // write side.
  std::memset(buf, 0x5A, sizeof buf);
  for (auto _ : state) {
    for (uint32_t h = 0; h < dims[1]; h += 8)
      for (uint32_t w = 0; w < dims[2]; w += 8)
        for (uint32_t d = 0; d < dims[3]; d += 32) t.write_tile(8, buf, 0, int(h), int(w), int(d));
    benchmark::ClobberMemory();
  }
}

// Both are multiples of the 8-element tile step.
constexpr uint32_t kH = 64, kW = 64;

// Height and width: range(1) where given (a tensor past the caches), else 64.
uint32_t side(benchmark::State const& state) { return state.range(1) != 0 ? uint32_t(state.range(1)) : kH; }

void BM_Memcpy(benchmark::State& state) {
  Fixture f(side(state), side(state), uint32_t(state.range(0)), 0, 0);
  // Zero-filled on construction, so the destination pages are already touched when the loop
  // starts.
  std::vector<uint8_t> dst(size_t(f.bytes()));
  for (auto _ : state) {
    std::memcpy(dst.data(), f.flat->raw_data(), dst.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * f.bytes());
}

void BM_FlatTileGather(benchmark::State& state) {
  Fixture f(side(state), side(state), uint32_t(state.range(0)), 0, 0);
  gather(state, *f.flat, f.dims, 0);
  state.SetBytesProcessed(state.iterations() * f.bytes());
}

void BM_FlatTileScatter(benchmark::State& state) {
  Fixture f(side(state), side(state), uint32_t(state.range(0)), 0, 0);
  scatter(state, *f.flat, f.dims);
  state.SetBytesProcessed(state.iterations() * f.bytes());
}

// Aligned crouton tiles copied out of their blocks (must-copy).
void BM_CroutonTileGatherAligned(benchmark::State& state) {
  Fixture f(kH, kW, uint32_t(state.range(0)), 0, 0);
  // 0x20 demands the copy; read_tile returns a pointer, and an aligned tile could otherwise be
  // handed back in place.
  gather(state, *f.crouton, f.dims, 0x20);
  state.SetBytesProcessed(state.iterations() * f.bytes());
}

// Tiles off the block corner: each assembled from four blocks.
void BM_CroutonTileGatherUnaligned(benchmark::State& state) {
  // With pads 3 and 5 the first tile covers padded rows 3 to 10 and columns 5 to 12, crossing a
  // block edge in both directions.
  Fixture f(kH, kW, uint32_t(state.range(0)), 3, 5);
  gather(state, *f.crouton, f.dims, 0);
  state.SetBytesProcessed(state.iterations() * f.bytes());
}

void BM_CroutonTileScatterAligned(benchmark::State& state) {
  Fixture f(kH, kW, uint32_t(state.range(0)), 0, 0);
  scatter(state, *f.crouton, f.dims);
  state.SetBytesProcessed(state.iterations() * f.bytes());
}

void BM_CroutonTileScatterUnaligned(benchmark::State& state) {
  Fixture f(kH, kW, uint32_t(state.range(0)), 3, 5);
  scatter(state, *f.crouton, f.dims);
  state.SetBytesProcessed(state.iterations() * f.bytes());
}

// The format conversions: flat to crouton (straight into the blocks when
// aligned) and back.
void BM_RawCopyFlatToCrouton(benchmark::State& state) {
  // The second argument is the pad, used for rows and columns alike; 0 keeps tiles on block
  // corners.
  Fixture f(kH, kW, uint32_t(state.range(0)), unsigned(state.range(1)), unsigned(state.range(1)));
  for (auto _ : state) {
    // Destination first, then source.
    tileExt::raw_copy_by_tiles<1>(*f.crouton, *f.flat, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * f.bytes());
}

void BM_RawCopyCroutonToFlat(benchmark::State& state) {
  Fixture f(kH, kW, uint32_t(state.range(0)), unsigned(state.range(1)), unsigned(state.range(1)));
  for (auto _ : state) {
    tileExt::raw_copy_by_tiles<1>(*f.flat, *f.crouton, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * f.bytes());
}

// Arguments are depth, then side with 0 meaning 64: 256 KiB, 1 MiB and 16 MiB per pass. side()
// reads range(1), so the second value must be given even when 0.
BENCHMARK(BM_Memcpy)->Args({64, 0})->Args({256, 0})->Args({64, 512});
BENCHMARK(BM_FlatTileGather)->Args({64, 0})->Args({256, 0})->Args({64, 512});
BENCHMARK(BM_FlatTileScatter)->Args({64, 0})->Args({256, 0})->Args({64, 512});
// Depth only, since the crouton tile benchmarks fix height and width at kH and kW.
BENCHMARK(BM_CroutonTileGatherAligned)->Arg(64)->Arg(256);
BENCHMARK(BM_CroutonTileGatherUnaligned)->Arg(64)->Arg(256);
BENCHMARK(BM_CroutonTileScatterAligned)->Arg(64)->Arg(256);
BENCHMARK(BM_CroutonTileScatterUnaligned)->Arg(64)->Arg(256);
// Here the second value is the pad, not the side.
BENCHMARK(BM_RawCopyFlatToCrouton)->Args({64, 0})->Args({64, 3})->Args({256, 0});
BENCHMARK(BM_RawCopyCroutonToFlat)->Args({64, 0})->Args({64, 3})->Args({256, 0});

}  // namespace
