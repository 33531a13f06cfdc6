#pragma once
// Every flat and D32 tensor type through its whole life: made from an
// OutputDef, allocated, written and read back through its interface,
// compared, hashed, checksummed, cloned, and written to and read from a
// tensor record. The suite is instantiated over the types in several
// translation units (flat_types_*_test.cpp), which keeps each one's compile
// short.
#include <gtest/gtest.h>

#include <cmath>
#include <typeinfo>
#include <vector>

#include "serialize/deserializer_registry.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_factory_impl.h"
#include "tensor_test_util.h"

namespace {

using tensor_test::Blob;
using tensor_test::HeapAllocator;
using tensor_test::TestGraph;

template <typename T>
class FlatTypes : public ::testing::Test {
 protected:
  using C = ConcreteTensor<T>;
  static constexpr unsigned N = T::layout::rank;

  void SetUp() override {
    // The test binary takes the runtime from an archive: name the type table
    // so that it is linked in. "F5e" is registered by the op tables that use
    // it.
    kora::register_builtin_tensor_types();
    kora::reg_tens_for_deser<ConcreteTensor<Tdefs::PlainFloat16_5D_TCM>>::f();
  }

  OutputDef def() const {
    OutputDef od{};
    od.rank = N;
    od.dtype = T::dtype;
    uint32_t dims[6] = {2, 3, 5, 33, 2, 3};
    for (unsigned i = 0; i < N; ++i) od.dims[i] = dims[i];
    od.zero_offset = T::scale_offset ? 3 : 0;
    od.stepsize = T::scale_offset ? 0.5f : 1.0f;
    return od;
  }

  // Visits every logical index in row-major order.
  template <typename F>
  static void each(Tensor const& t, F&& f) {
    std::vector<long> idx(N, 0);
    unsigned k = 0;
    for (;;) {
      f(idx.data(), k++);
      int i = int(N) - 1;
      while (i >= 0 && ++idx[i] == long(t.dim(unsigned(i)))) idx[i--] = 0;
      if (i < 0) return;
    }
  }
  // A value every element type stores exactly.
  static float value(unsigned k, OutputDef const& od) { return float(int((k * 7) % 60) - od.zero_offset) * od.stepsize; }

  static void fill(Tensor& t, OutputDef const& od) {
    each(t, [&](long const* idx, unsigned k) { t.interface()->write_float(t.element_addr(N, idx), value(k, od)); });
  }
  static void expect_values(Tensor const& t, OutputDef const& od) {
    unsigned bad = 0;
    each(t, [&](long const* idx, unsigned k) {
      if (t.interface()->read_float(t.element_addr(N, idx)) != value(k, od)) ++bad;
    });
    EXPECT_EQ(bad, 0u);
  }

  TestGraph g;
  HeapAllocator alloc{&g.get()};
};

TYPED_TEST_SUITE_P(FlatTypes);

TYPED_TEST_P(FlatTypes, LifeCycle) {
  using T = TypeParam;
  using C = ConcreteTensor<T>;
  constexpr unsigned N = T::layout::rank;
  constexpr unsigned E = T::layout::elem_bytes;
  OutputDef od = this->def();

  tensor_uptr made = kora::tensor_generator_lookup<C>::make(nullptr, od, this->g);
  ASSERT_TRUE(made);
  EXPECT_FALSE(made.get_deleter().delete_disabled());
  C& t = dynamic_cast<C&>(*made);
  EXPECT_STREQ(t.true_name(), T::code);
  EXPECT_EQ(t.get_tensor_info(), T::tensor_info);
  EXPECT_EQ(t.rank(), N);
  EXPECT_EQ(t.get_dims().second, N);
  EXPECT_FALSE(t.set_dims(od.dims));
  OutputDef back = t.gen_output_def();
  EXPECT_EQ(back.dtype, T::dtype);
  EXPECT_EQ(back.zero_offset, od.zero_offset);
  EXPECT_EQ(back.stepsize, od.stepsize);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(back.dims[i], od.dims[i]);
  EXPECT_EQ(t.interface_offset(), od.zero_offset);
  EXPECT_EQ(t.interface_scale(), od.stepsize);

  // Allocation asks for the layout's blocks in the type's memory class.
  t.allocate_func(this->alloc, 5);
  EXPECT_EQ(this->alloc.allocate_calls, 1);
  EXPECT_EQ(this->alloc.last_mc, T::memclass);
  EXPECT_EQ(this->alloc.last_flags, 5u);
  EXPECT_EQ(this->alloc.last_dtype, T::dtype);
  if constexpr (T::layout::chunked) {
    EXPECT_EQ(this->alloc.last_size, 512u);
    EXPECT_EQ(this->alloc.last_align, 512u);
    EXPECT_EQ(this->alloc.last_n, t.blocktab_len());
  } else {
    EXPECT_EQ(this->alloc.last_n, 1u);
    EXPECT_EQ(this->alloc.last_size, t.total_storage_bytes());
    EXPECT_EQ(this->alloc.last_align, E);
  }
  EXPECT_EQ(t.total_storage_bytes(), t.total_storage_elements() * E);

  this->fill(t, od);
  this->expect_values(t, od);

  // Enumeration reports the storage blocks once each.
  kora::BlockSet set = t.get_memory_blocks(int(T::memclass));
  EXPECT_EQ(set.size(), t.blocktab_len());
  EXPECT_EQ(t.get_memory_blocks(int(T::memclass) ^ 1).size(), 0u);

  // A persistent clone copies the contents into new blocks: equal, same hash.
  std::unique_ptr<Tensor> pc = t.persistent_clone(&this->alloc, true);
  ASSERT_TRUE(pc);
  EXPECT_EQ(this->alloc.persistent_modes.back(), 3u);
  EXPECT_NE(static_cast<C&>(*pc).blocktab_ptr()[0], t.blocktab_ptr()[0]);
  EXPECT_EQ(static_cast<C&>(*pc).shape()->flags, kora::ShapeFlag_persistent);
  EXPECT_EQ(t.compare_sametype(pc.get()), 0);
  EXPECT_EQ(t.find_content_hash(), pc->find_content_hash());
  EXPECT_EQ(t.get_checksum(), pc->get_checksum());
  long zero[6] = {0, 0, 0, 0, 0, 0};
  pc->interface()->write_float(pc->element_addr(N, zero), 1.5f);
  EXPECT_NE(t.compare_sametype(pc.get()), 0);
  EXPECT_EQ(-t.compare_sametype(pc.get()) > 0, pc->compare_sametype(&t) > 0);
  if constexpr (N == 4) {
    EXPECT_NE(t.get_checksum(), pc->get_checksum());
  } else {
    EXPECT_EQ(t.get_checksum(), 0u);
  }

  // A shallow clone shares the storage and registers one more reference.
  std::unique_ptr<Tensor> sc = t.shallow_clone_Op(&this->alloc);
  EXPECT_EQ(this->alloc.persistent_modes.back(), 6u);
  EXPECT_EQ(sc->element_addr(N, zero), t.element_addr(N, zero));
  Tensor::tensor_blockinfo info;
  EXPECT_EQ(t.clone_util(nullptr, nullptr, &info), nullptr);
  EXPECT_EQ(info.blocks, t.blocktab_ptr());
  EXPECT_EQ(*info.shape_slot, t.shape());
  EXPECT_EQ(info.nblocks, t.blocktab_len());
  EXPECT_EQ(info.blocksize, t.blocktab_blocksize_bytes());
  EXPECT_EQ(info.dtype, T::dtype);
  EXPECT_EQ(info.mclass, T::memclass);
  EXPECT_EQ(info.separate_table, T::layout::chunked ? 1 : 0);
  EXPECT_EQ(info.layout_flag, T::layout::chunked ? 1 : 0);
  std::unique_ptr<Tensor> rc = t.reallocate_clone(&this->alloc, false);
  EXPECT_EQ(static_cast<C&>(*rc).blocktab_ptr()[0], nullptr);
  t.persistent_decref(&this->alloc, false);
  EXPECT_EQ(this->alloc.persistent_modes.back(), 8u);

  // The tensor record round trip: same type, shape, interface and blocks.
  Blob blob;
  blob.ser.allocator = &this->alloc;
  t.serialize(blob.ser);
  t.serialize(blob.ser);
  ASSERT_EQ(blob.ser.error_text(), nullptr);
  std::vector<uint32_t> w = blob.written();
  EXPECT_EQ(w.back(), 0x1337BEEFu);
  kora::Deserializer d(blob.data(), blob.bytes(), &this->g.get());
  d.allocator = &this->alloc;
  if (std::string_view(T::code) == "Ft") {  // written, but no reader knows the code
    EXPECT_THROW(kora::deserialize_tensor(nullptr, d, this->g), std::runtime_error);
    return;
  }
  tensor_uptr r1 = kora::deserialize_tensor(nullptr, d, this->g);
  tensor_uptr r2 = kora::deserialize_tensor(nullptr, d, this->g);
  EXPECT_EQ(d.bytes_left(), 0u);
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(r1.get_deleter().delete_disabled());  // in the graph's crate
  EXPECT_EQ(typeid(*r1), typeid(C));
  C const& rt = static_cast<C const&>(*r1);
  EXPECT_EQ(rt.blocktab_len(), t.blocktab_len());
  for (unsigned i = 0; i < t.blocktab_len(); ++i) EXPECT_EQ(rt.blocktab_ptr()[i], t.blocktab_ptr()[i]);
  EXPECT_TRUE(rt.shape()->same_bytes(*t.shape()));
  EXPECT_EQ(static_cast<C const&>(*r2).shape(), rt.shape());  // one shared shape
  EXPECT_EQ(r2->interface(), r1->interface());
  EXPECT_TRUE(rt.interface()->compare_equal(*t.interface()));
  EXPECT_EQ(t.compare_sametype(r1.get()), 0);
  EXPECT_EQ(d.object_index().count(), 2u);
}

TYPED_TEST_P(FlatTypes, OutputDefOfAnotherTypeIsRefused) {
  using C = ConcreteTensor<TypeParam>;
  OutputDef od = this->def();
  od.dtype = od.dtype == DType::QInt8 ? DType::QUInt8 : DType::QInt8;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(kora::tensor_generator_lookup<C>::make(nullptr, od, this->g));
  od = this->def();
  od.rank = 3;
  EXPECT_FALSE(kora::tensor_generator_lookup<C>::make(nullptr, od, this->g));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tensor:3197:ERROR:Lookup in"), std::string::npos);
  EXPECT_NE(out.find("<<op nullptr>>"), std::string::npos);
}

REGISTER_TYPED_TEST_SUITE_P(FlatTypes, LifeCycle, OutputDefOfAnotherTypeIsRefused);

}  // namespace
