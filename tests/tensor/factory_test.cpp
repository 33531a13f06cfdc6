// Tensor factories and type tables: the generic generator, the tensor-type
// registry, scalar and shape generators, the built-in codes of the reader,
// and the shape-only and scalar tensors themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "serialize/deserializer_registry.h"
#include "tensor/layout_crouton.h"
#include "tensor/tdefs_flat.h"
#include "tensor/tensor_factory_impl.h"
#include "tensor/tensor_shape.h"
#include "tensor_test_util.h"

namespace {

using tensor_test::Blob;
using tensor_test::odef;
using tensor_test::TestGraph;

// SetUp runs for every test, so registration can repeat within one process and must leave the
// process-wide tables as they were: TypeRegistry expects an exact entry count. Each test gets a
// fresh graph, which the tensors it makes or reads are tied to.
class Factories : public ::testing::Test {
 protected:
  void SetUp() override { kora::register_builtin_tensor_types(); }
  TestGraph g;
};

TEST_F(Factories, GenericLookupPicksTheFirstMatchingRow) {
  struct Case {
    DType dt;
    // The list only refers to its backing array. Brace-initialising cases in place keeps those
    // arrays alive as long as cases itself; a Case built in a function and returned would dangle.
    std::initializer_list<uint32_t> dims;
    std::type_info const& type;
  };
  // Dtype and rank together select the type: Float16 gives the 5D type at rank 5 and the plain one
  // at rank 4. Where several types could hold the same definition, the row order decides, so
  // reordering the generic table can change these results.
  Case cases[] = {
      {DType::QUInt8, {1, 2, 3, 4}, typeid(ConcreteTensor<Tdefs::QuantUint8>)},  // never a crouton
      {DType::Float16, {1, 2, 3, 4, 5}, typeid(ConcreteTensor<Tdefs::PlainFloat16_5D>)},
      {DType::Float16, {1, 2, 3, 4}, typeid(ConcreteTensor<Tdefs::PlainFloat16>)},
      {DType::Int32, {1, 2, 3, 4, 5, 6}, typeid(ConcreteTensor<Tdefs::Int32_6D>)},
      {DType::Int32, {1, 2, 3, 4}, typeid(ConcreteTensor<Tdefs::Int32>)},
      {DType::QInt32, {1, 2, 3, 4}, typeid(ConcreteTensor<Tdefs::QuantInt32>)},
  };
  for (Case const& c : cases) {
    tensor_uptr t = kora::tensor_generator_lookup<Tensor>::make(nullptr, odef(c.dt, c.dims), g);
    ASSERT_TRUE(t);
    EXPECT_EQ(typeid(*t), c.type);
    // A generated tensor is owned by its pointer and deleted with it, unlike the deserialized ones
    // in ShapeAndScalarRecordsRoundTrip.
    EXPECT_FALSE(t.get_deleter().delete_disabled());
  }
  testing::internal::CaptureStdout();
  // Float32 has no rank-6 row, so the lookup returns null and reports on stdout. The expected text
  // contains the table's row count, so adding or removing a generic row means updating the 26.
  EXPECT_FALSE(kora::tensor_generator_lookup<Tensor>::make(nullptr, odef(DType::Float32, {1, 2, 3, 4, 5, 6}), g));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tensor:3197:ERROR:Lookup in 26 tensor types failed ("), std::string::npos);
  EXPECT_NE(out.find("<<op nullptr>>"), std::string::npos);
}

TEST_F(Factories, PerTypeGeneratorsCountTheirRows) {
  // A rank-3 Float32 definition matches no row of these types, so make always fails here, and the
  // count in its message reveals how many rows the type's own table has.
  auto message = [&](auto make) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(make(nullptr, odef(DType::Float32, {1, 1, 1}), g));
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_NE(message(&kora::tensor_generator_lookup<ConcreteTensor<Tdefs::QuantUint8>>::make).find("Lookup in 1 "),
            std::string::npos);
  EXPECT_NE(message(&kora::tensor_generator_lookup<ConcreteTensor<Tdefs::QuantUint8_TCM>>::make).find("Lookup in 0 "),
            std::string::npos);
  EXPECT_NE(message(&kora::tensor_generator_lookup<ConcreteTensor<Tdefs::PlainFloat16_TCM>>::make).find("Lookup in 1 "),
            std::string::npos);
}

TEST_F(Factories, TypeRegistry) {
  kora::tensor_info_map_t& m = kora::get_tensor_info_map();
  EXPECT_EQ(m.size(), 43u);
  EXPECT_EQ(m.at(0).generator, m.at(1).generator);
  EXPECT_EQ(*m.at(0).type, typeid(Tensor));
  EXPECT_EQ(*m.at(2).type, typeid(ConcreteTensor<Tdefs::PlainFloat>));
  EXPECT_EQ(*m.at(6).type, typeid(ConcreteTensor<Tdefs::D32Float>));
  EXPECT_EQ(*m.at(40).type, typeid(TensorShape<4>));
  for (auto const& [key, e] : m) {
    // The flag and the pointer are checked against the same expectation, so an entry that sets one
    // without the other fails.
    bool expect = key == 26 || key == 27 || key == 28 || key == 32 || key == 40;
    EXPECT_EQ(e.has_deserializer, expect) << int(key);
    EXPECT_EQ(e.deserializer != nullptr, expect) << int(key);
  }
  // Keys 0 and 1 make tensors through the generic table.
  tensor_uptr t = m.at(1).generator(nullptr, odef(DType::Float32, {1, 1, 1, 1}), g);
  ASSERT_TRUE(t);
  EXPECT_STREQ(t->true_name(), "ff");
  tensor_uptr s = m.at(40).generator(nullptr, odef(DType::UNKNOWN, {1, 2, 3, 4}), g);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dim(2), 3u);
  testing::internal::CaptureStdout();
  // The same dims succeeded just above with dtype UNKNOWN, so the dtype alone causes this refusal;
  // the 0 shows that no table rows were searched for a shape type.
  EXPECT_FALSE(m.at(40).generator(nullptr, odef(DType::QUInt8, {1, 2, 3, 4}), g));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Lookup in 0 "), std::string::npos);

  unsigned char keys[2] = {40, 26};
  // Both keys are in the map and have deserializers. Key 200 is not in the map and must throw,
  // while a count of 0 accepts a null key array.
  EXPECT_EQ(kora::tensor_deserializer_register_ext(2, keys), 0);
  unsigned char bad[1] = {200};
  EXPECT_THROW(kora::tensor_deserializer_register_ext(1, bad), std::out_of_range);
  EXPECT_EQ(kora::tensor_deserializer_register_ext(0, nullptr), 0);
  // Registering by type keeps the codes: "c#B" still has no reader.
  EXPECT_EQ(kora::tensor_deserializer_registry().count("c#B"), 0u);
}

TEST_F(Factories, BuiltinCodesOfTheReader) {
  kora::tensor_deserializer_map& r = kora::tensor_deserializer_registry();
  for (char const* code : {"ff", "f5f", "fe", "fi", "f5i", "f6i", "Ff", "F5f", "Fi", "fB", "f5B", "fb", "f5b", "FB",
                           "F5B", "Fb", "F5b", "fH", "f5H", "fh", "FH", "F5H", "Fh", "fs", "cB", "Fs", "CB", "cb",
                           "cH", "Cb", "CH", "cs", "ch", "Ch", "Cs", "ws", "Ws", "ft", "ct", "ci", "Ci", "rf", "pf",
                           "ce", "Ce", "wB", "WB", "C#B", "W#B", "Fe", "f5e", "F5i", "s1", "s2", "s3", "s4", "s5",
                           "nf", "ni"})
    EXPECT_EQ(r.count(code), 1u) << code;
  // A code can be absent here although its tensor type exists: the flat type suite treats "Ft" as
  // a code that is written to records but throws when read back.
  for (char const* code : {"cf", "Cf", "Ft", "Ct", "c#B", "w#B"}) EXPECT_EQ(r.count(code), 0u) << code;
  EXPECT_EQ(r.at("C#B"), &kora::tensor_deserializer<ConcreteTensor<Tdefs::QUint8Crouton2x2_TCM>>);
  EXPECT_EQ(r.at("ff"), &kora::tensor_deserializer<ConcreteTensor<Tdefs::PlainFloat>>);
  // A second registration of a code keeps the first factory.
  kora::deserialize_tensor_register(typeid(int), "ff", &kora::tensor_deserializer<ConcreteTensor<Tdefs::Int32>>);
  EXPECT_EQ(r.at("ff"), &kora::tensor_deserializer<ConcreteTensor<Tdefs::PlainFloat>>);
}

TEST_F(Factories, ScalarGenerator) {
  // The value is passed as raw bytes; 1, 0, 0, 0 reads as the integer 1 on a little-endian
  // machine.
  unsigned char one[4] = {1, 0, 0, 0};
  tensor_uptr i = kora::tensor_generator_scalar(nullptr, odef(DType::Int32, {}), one, 4);
  ASSERT_TRUE(i);
  EXPECT_EQ(*static_cast<int32_t*>(i->raw_data()), 1);
  EXPECT_STREQ(i->true_name(), "ni");
  float two = 2.0f;
  // The last argument is 0 this time and the float must still be read in full, so that argument
  // does not limit the read here.
  tensor_uptr f = kora::tensor_generator_scalar(nullptr, odef(DType::Float32, {}), &two, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->interface()->read_float(f->element_addr(0, nullptr)), 2.0f);
  // QUInt8 has no scalar tensor type, so the result is null even with valid bytes.
  EXPECT_FALSE(kora::tensor_generator_scalar(nullptr, odef(DType::QUInt8, {}), one, 4));
}

TEST(ShapeTensors, Operations) {
  unsigned d1[4] = {1, 2, 3, 4}, d2[4] = {1, 2, 5, 0};
  TensorShape<4> a(d1), b(d2), c(d1);
  // The result is the difference at the first unequal dimension: index 2 gives 3 - 5 = -2. Index 3
  // would give 4 - 0 = 4, but it is not reached.
  EXPECT_EQ(a.compare_sametype(&b), -2);
  EXPECT_EQ(a.compare_sametype(&c), 0);
  // set_dims returns true yet changes nothing: dim(2) stays 3 although d2 holds 5 there.
  EXPECT_TRUE(a.set_dims(d2));
  EXPECT_EQ(a.dim(2), 3u);
  EXPECT_STREQ(a.true_name(), "s4");
  EXPECT_STREQ(TensorShape<1>(d1).true_name(), "s1");
  EXPECT_EQ(a.get_tensor_info(), 0u);
  EXPECT_EQ(a.raw_data(), nullptr);
  EXPECT_EQ(a.element_addr(4, nullptr), nullptr);
  EXPECT_EQ(a.get_dtype_intfc().dtype, DType::UNKNOWN);
  EXPECT_EQ(a.find_content_hash(), Tensor::build_hash(d1, 4, 0x113014));
  EXPECT_EQ(a.interface()->element_size(), 0u);
  Tensor::tensor_blockinfo info;
  // Preset to a non-zero count so that the 0 expected below proves clone_util filled in the info.
  info.nblocks = 9;
  std::unique_ptr<Tensor> copy;
  EXPECT_EQ(a.clone_util(nullptr, &copy, &info), nullptr);
  EXPECT_EQ(info.nblocks, 0u);
  EXPECT_EQ(info.blocks, nullptr);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->dim(3), 4u);
}

TEST(ScalarTensors, Operations) {
  TensorSclrDT<DType::Float32> f(2.5f), nan(std::numeric_limits<float>::quiet_NaN());
  TensorSclrDT<DType::Int32> i(-3), j(4);
  EXPECT_EQ(f.rank(), 0u);
  // A scalar has rank 0, and asking for a dimension beyond it yields 1 instead of failing.
  EXPECT_EQ(f.dim(7), 1u);
  EXPECT_EQ(f.get_dims().second, 0u);
  EXPECT_EQ(f.raw_data(), &f.value);
  EXPECT_EQ(f.element_addr(0, nullptr), &f.value);
  EXPECT_TRUE(f.set_dims(nullptr));
  // NaN compares as 1 from either side and even against itself, so a NaN scalar never counts as
  // equal, and swapping the operands does not flip the sign.
  EXPECT_EQ(nan.compare_sametype(&f), 1);
  EXPECT_EQ(f.compare_sametype(&nan), 1);
  EXPECT_EQ(nan.compare_sametype(&nan), 1);
  // Only the order is reported: -3 against 4 gives -1, not the difference -7, unlike the shape
  // comparison.
  EXPECT_EQ(i.compare_sametype(&j), -1);
  EXPECT_EQ(j.compare_sametype(&i), 1);
  EXPECT_EQ(i.compare_sametype(&i), 0);
  EXPECT_EQ(i.get_dtype_intfc().dtype, DType::Int32);
  // The value's four bytes are hashed and then mixed with a constant that differs between the two
  // dtypes. The last argument of content_hash_data is true for the float and false for the
  // integer.
  EXPECT_EQ(f.find_content_hash(), Tensor::content_hash_data(&f.value, 4, true) ^ 0xF8F71B05u);
  EXPECT_EQ(i.find_content_hash(), Tensor::content_hash_data(&i.value, 4, false) ^ 0x77104B04u);
  Tensor::tensor_blockinfo info;
  std::unique_ptr<Tensor> copy;
  EXPECT_EQ(i.clone_util(nullptr, &copy, &info), nullptr);
  EXPECT_EQ(info.dtype, DType::Int32);
  EXPECT_EQ(info.nblocks, 0u);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*static_cast<int32_t*>(copy->raw_data()), -3);
  EXPECT_NE(copy->interface(), i.interface());  // its own embedded interface
}

TEST_F(Factories, ShapeAndScalarRecordsRoundTrip) {
  unsigned d3[3] = {7, 8, 9};
  TensorShape<3> s(d3);
  TensorSclrDT<DType::Float32> f(-1.25f);
  TensorSclrDT<DType::Int32> i(42);
  Blob blob;
  s.serialize(blob.ser);
  f.serialize(blob.ser);
  i.serialize(blob.ser);
  kora::Deserializer d(blob.data(), blob.bytes(), &g.get());
  // Each record: type word, code length and code (first use), info word,
  // then exactly N dims ("s3") or one value ("nf", "ni").
  size_t left = d.bytes_left();
  tensor_uptr rs = kora::deserialize_tensor(nullptr, d, g);
  // Four leading words plus three dims make 7; the code "s3" fits in a single word. The scalars
  // below take four leading words plus one value, which makes 5.
  EXPECT_EQ(left - d.bytes_left(), 7u * 4);
  left = d.bytes_left();
  tensor_uptr rf = kora::deserialize_tensor(nullptr, d, g);
  EXPECT_EQ(left - d.bytes_left(), 5u * 4);
  tensor_uptr ri = kora::deserialize_tensor(nullptr, d, g);
  EXPECT_EQ(d.bytes_left(), 0u);
  ASSERT_TRUE(rs && rf && ri);
  // The graph owns the storage of a deserialized tensor, so the pointer must not delete it, and
  // the graph has to outlive its use.
  EXPECT_TRUE(rs.get_deleter().delete_disabled());
  EXPECT_EQ(s.compare_sametype(rs.get()), 0);
  EXPECT_EQ(*static_cast<float*>(rf->raw_data()), -1.25f);
  EXPECT_EQ(*static_cast<int32_t*>(ri->raw_data()), 42);
  EXPECT_EQ(d.object_index().count(), 3u);
}

}  // namespace
