/*
 * Checks how op names and tensor type codes are registered, ordered and looked up, and how a
 * blob's records reach the factory registered for them. Blob writes the words, a Deserializer
 * reads them, and the fake factories note in g_seen what they were handed. The registries are
 * shared by the whole process, so a test that adds its own table entry gives the key to op_key or
 * tensor_key, and TearDown erases it. Package entries need no such note because they are withdrawn
 * as a group. The last test covers the default package's list of rewrite rules, which stays empty.
 */
#include "serialize/deserializer_registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.h"
#include "op/op.h"
#include "serialize/deserializer.h"
#include "tensor/tensor.h"

namespace {

using kora::Deserializer;
using OpPtr = std::unique_ptr<Op, kora::DeleterWithDisable<Op>>;

// The factories below never build anything; they get an empty graph.
Graph& no_graph() {
  // A function-local static gives the factories a graph reference that stays valid for the rest of
  // the process.
  static Graph g(0u);
  return g;
}

// What the test factories saw.
struct Seen {
  // Counted by the two "a" factories; the "b" ones leave g_seen alone.
  int calls = 0;
  uint32_t flags = 0;
  uint32_t word = 0;
  Op const* producer = nullptr;
};
Seen g_seen;

// Consumes one word, so each op record in a test blob needs one content word after its type. The
// deleter is built with true so that a caller can tell that the returned pointer, null as it is,
// came through with its deleter intact.
OpPtr fake_op_a(Deserializer& d, Graph&) {
  ++g_seen.calls;
  g_seen.flags = d.op_flags;
  g_seen.word = d.word();
  return OpPtr(nullptr, kora::DeleterWithDisable<Op>(true));
}
// Serves as a second function with a different address, for the duplicate tests.
OpPtr fake_op_b(Deserializer&, Graph&) { return OpPtr(nullptr); }

// Reads one word like fake_op_a and keeps the producer pointer without following it.
tensor_uptr fake_tensor_a(Op const* producer, Deserializer& d, Graph&) {
  ++g_seen.calls;
  g_seen.producer = producer;
  g_seen.word = d.word();
  return tensor_uptr(nullptr, kora::DeleterWithDisable<Tensor>(true));
}
tensor_uptr fake_tensor_b(Op const*, Deserializer&, Graph&) { return tensor_uptr(nullptr); }

// Blob builder: words and length-prefixed names padded to a word.
struct Blob {
  std::vector<uint32_t> w;
  Blob& word(uint32_t v) {
    w.push_back(v);
    return *this;
  }
  // The length word holds the unpadded byte count. A name of 17 bytes such as "TestReadOp@fB*2.t"
  // takes (17 + 3) / 4 = 5 words after it, and resize fills the 3 spare bytes with zero.
  Blob& name(std::string_view s) {
    w.push_back(static_cast<uint32_t>(s.size()));
    size_t at = w.size();
    w.resize(at + (s.size() + 3) / 4, 0);
    std::memcpy(&w[at], s.data(), s.size());
    return *this;
  }
  // The pointer is valid until the next word() or name(), which may move the vector, so a blob is
  // finished before a Deserializer is built on it.
  char const* data() const { return reinterpret_cast<char const*>(w.data()); }
  unsigned bytes() const { return static_cast<unsigned>(w.size() * 4); }
};

// Removes the test's own entries again (the registries are process-wide).
class RegistryTest : public ::testing::Test {
 protected:
  // Package entries go in one sweep by their flag, so tests do not record those keys. Resetting
  // g_seen lets each test count calls from zero.
  void TearDown() override {
    auto& ops = kora::op_deserializer_registry();
    for (auto const& k : op_keys_) ops.erase(k);
    auto& tensors = kora::tensor_deserializer_registry();
    for (auto const& k : tensor_keys_) tensors.erase(k);
    kora::drop_package_op_deserializers();
    g_seen = Seen{};
  }
  // The key is kept as a view and not copied, so its characters must live until TearDown. String
  // literals and type_info names do.
  std::string_view op_key(std::string_view k) {
    op_keys_.push_back(k);
    return k;
  }
  char const* tensor_key(char const* k) {
    tensor_keys_.push_back(k);
    return k;
  }
  std::vector<std::string_view> op_keys_;
  std::vector<std::string_view> tensor_keys_;
};

TEST(DeserKeyOrder, LengthThenMiddleByteThenBytes) {
  kora::deser_key_less less;
  EXPECT_TRUE(less("zz", "aaa"));  // shorter first, whatever the bytes
  EXPECT_FALSE(less("aaa", "zz"));
  // Equal length: the byte at length / 2 decides before the first byte.
  EXPECT_TRUE(less("zab", "aza"));
  // The byte at index 3 / 2 = 1 is 'z' in the first key and 'a' in the second, which outweighs the
  // smaller first byte.
  EXPECT_FALSE(less("aza", "zab"));
  // Equal middle bytes: bytewise over the whole key.
  EXPECT_TRUE(less("abc", "bbc"));
  EXPECT_FALSE(less("abc", "abc"));
  EXPECT_TRUE(less("", "a"));
  EXPECT_FALSE(less("", ""));
  // The middle byte compares as unsigned.
  EXPECT_TRUE(less("a\x7f", "a\x80"));
  // A map in this order.
  kora::op_deserializer_map m;
  for (char const* k : {"Softmax@fB*2.t", "b", "Add@ff.ff", "a", "Const", "Shape"}) m.emplace(k, kora::op_deserializer_entry{});
  std::vector<std::string_view> keys;
  for (auto const& kv : m) keys.push_back(kv.first);
  // The lengths 1, 1, 5, 5, 9 and 14 settle most of the order. For "a" and "b" the middle index is
  // 1 / 2 = 0, the only byte.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"a", "b", "Shape", "Const", "Add@ff.ff", "Softmax@fB*2.t"}));  // "a" < "n" in the middle
}

TEST_F(RegistryTest, SameFunctionTwiceIsAcceptedOtherFunctionIsRefused) {
  auto& m = kora::op_deserializer_registry();
  // The registry already holds the built-in entries, so sizes are compared with this starting
  // value.
  size_t before = m.size();
  std::string_view key = op_key("TestDup@ff.ff");
  kora::deserialize_op_register(nullptr, key, &fake_op_a, false);
  kora::deserialize_op_register(nullptr, key, &fake_op_a, true);  // flag of the first stays
  EXPECT_EQ(m.size(), before + 1);
  EXPECT_EQ(m.at(key).fn, &fake_op_a);
  // Had the second call turned the flag on, drop_package_op_deserializers would withdraw an entry
  // that a table registered.
  EXPECT_FALSE(m.at(key).package);
  try {
    kora::deserialize_op_register(nullptr, key, &fake_op_b, false);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "duplicate op key");
  }
  // The refused registration must leave the map as it was: the exception comes without the entry
  // being replaced.
  EXPECT_EQ(m.at(key).fn, &fake_op_a);
  EXPECT_EQ(m.size(), before + 1);
}

TEST_F(RegistryTest, EmptyNameNeedsATypeAndThenUsesItsName) {
  try {
    kora::deserialize_op_register(nullptr, "", &fake_op_a, false);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "nullptr op type_info");
  }
  struct LocalOpType {};
  // The type's name has static storage, so it can serve as the key for as long as the entry
  // exists.
  std::type_info const& t = typeid(LocalOpType);
  std::string_view key = op_key(t.name());
  kora::deserialize_op_register(&t, "", &fake_op_a, false);
  kora::deserialize_op_register(&t, "", &fake_op_b, false);  // present: kept, no duplicate test
  // Unlike the named path above, a different function for a present type name is ignored without
  // an exception.
  EXPECT_EQ(kora::op_deserializer_registry().at(key).fn, &fake_op_a);
}

TEST_F(RegistryTest, PackageEntriesAreWithdrawnTogether) {
  auto& m = kora::op_deserializer_registry();
  std::string_view table_key = op_key("TestTable@ff");
  kora::deserialize_op_register(nullptr, table_key, &fake_op_a, false);
  kora::deserialize_op_register(nullptr, "pkg::TestOne", &fake_op_a, true);
  kora::deserialize_op_register(nullptr, "pkg::TestTwo", &fake_op_b, true);
  struct PackageOpType {};
  kora::deserialize_op_register(&typeid(PackageOpType), "", &fake_op_b, true);
  // Counted after the table entry and the three package entries are in, two by name and one by
  // type, so the drop must remove exactly 3.
  size_t with_package = m.size();
  kora::drop_package_op_deserializers();
  EXPECT_EQ(m.size(), with_package - 3);
  EXPECT_EQ(m.count("pkg::TestOne"), 0u);
  EXPECT_EQ(m.count("Const"), 1u);
  EXPECT_EQ(m.count("Shape"), 1u);
  EXPECT_EQ(m.count(typeid(PackageOpType).name()), 0u);
  EXPECT_EQ(m.count(table_key), 1u);
  // The same name can be registered again afterwards, with another function.
  kora::deserialize_op_register(nullptr, "pkg::TestOne", &fake_op_b, true);
  EXPECT_EQ(m.at("pkg::TestOne").fn, &fake_op_b);
}

TEST_F(RegistryTest, TensorCodesKeepTheirFirstFunction) {
  auto& m = kora::tensor_deserializer_registry();
  char const* code = tensor_key("zq");
  kora::deserialize_tensor_register(typeid(int), code, &fake_tensor_a);
  // Tensor codes are more lenient than op names: a second function, even with another type, is
  // ignored and raises nothing.
  kora::deserialize_tensor_register(typeid(float), "zq", &fake_tensor_b);
  EXPECT_EQ(m.at("zq"), &fake_tensor_a);
  // Built-in codes are not replaced either.
  auto s4 = m.at("s4");
  // The key is not passed to tensor_key here: no entry is added, and TearDown would otherwise
  // erase the built-in one.
  kora::deserialize_tensor_register(typeid(int), "s4", &fake_tensor_b);
  EXPECT_EQ(m.at("s4"), s4);
}

TEST_F(RegistryTest, FirstStreamFindsTheBuiltInEntries) {
  Blob b;
  b.word(0);
  Deserializer d(b.data(), b.bytes(), nullptr);  // a stream fetches both registries
  auto const& m = kora::tensor_deserializer_registry();
  for (char const* code : {"s1", "s2", "s3", "s4", "s5", "nf", "ni"}) {
    EXPECT_EQ(m.count(code), 1u) << code;
    EXPECT_NE(m.at(code), nullptr) << code;
  }
  EXPECT_NE(m.at("s1"), m.at("s2"));
  EXPECT_NE(m.at("nf"), m.at("ni"));
  // The tensor-type table follows the shape-only and scalar codes.
  for (char const* code : {"ff", "fB", "C#B", "f5e", "cB", "Ce", "Fe"}) EXPECT_EQ(m.count(code), 1u) << code;
  for (char const* code : {"c#B", "w#B", "cf", "Cf", "Ft", "Ct"}) EXPECT_EQ(m.count(code), 0u) << code;
  auto const& ops = kora::op_deserializer_registry();
  EXPECT_EQ(ops.at("Const").fn, &kora::deserialize_const_wrapper_op);
  EXPECT_EQ(ops.at("Shape").fn, &kora::deserialize_shape_wrapper_op);
  EXPECT_FALSE(ops.at("Const").package);
  // Addresses are compared, so the stream must use the process-wide maps themselves and not copies
  // of them.
  EXPECT_EQ(d.registries().tensor_registry, &m);
  EXPECT_EQ(d.registries().op_registry, &kora::op_deserializer_registry());
}

TEST_F(RegistryTest, DeserializeOpReportsTheVectorFlagAndResetsTheNibble) {
  std::string_view key = op_key("TestReadOp@fB*2.t");
  kora::deserialize_op_register(nullptr, key, &fake_op_a, false);
  Blob b;
  // The top four bits of the type word are the flags: 0x70000000 >> 28 is 7, which the factory
  // sees in op_flags. The low bits hold the type index, here 0.
  b.word(0x70000000u).name(key).word(111);  // new type 0, store type 3, vector flag
  // The index is already known from the first record, so no name follows the type word.
  b.word(0x00000000u).word(222);            // same type again, no flags
  b.word(0x40000000u).word(333);            // same type, vector flag only
  Deserializer d(b.data(), b.bytes(), nullptr);
  bool flag = false;
  OpPtr op = kora::deserialize_op(d, no_graph(), &flag);
  EXPECT_EQ(op.get(), nullptr);
  EXPECT_TRUE(op.get_deleter().disable);
  EXPECT_TRUE(flag);
  EXPECT_EQ(g_seen.flags, 7u);  // the factory saw the nibble
  EXPECT_EQ(g_seen.word, 111u);
  EXPECT_EQ(d.op_flags, 0u);
  kora::deserialize_op(d, no_graph(), &flag);
  // The flag was true from the first record, so it must be written on each call and not merely set
  // when present.
  EXPECT_FALSE(flag);
  EXPECT_EQ(g_seen.word, 222u);
  kora::deserialize_op(d, no_graph(), nullptr);  // no flag pointer: still reset
  EXPECT_EQ(g_seen.flags, 4u);
  EXPECT_EQ(d.op_flags, 0u);
  EXPECT_EQ(g_seen.calls, 3);
  // The records take 8, 2 and 2 words. Nothing left over shows that the padded name and the
  // content words were consumed exactly.
  EXPECT_EQ(d.bytes_left(), 0u);
  EXPECT_EQ(d.op_type_table().size(), 1u);
}

TEST_F(RegistryTest, UnknownOpNameFailsTheLoad) {
  Blob b;
  // No content word is needed because the load fails once the name is not found.
  b.word(0).name("NoSuchOp@ff");
  Deserializer d(b.data(), b.bytes(), nullptr);
  try {
    kora::deserialize_op(d, no_graph(), nullptr);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Op deserialization failed");
  }
}

TEST_F(RegistryTest, DeserializeTensorSkipsTheInfoWord) {
  char const* code = tensor_key("zt");
  kora::deserialize_tensor_register(typeid(int), code, &fake_tensor_a);
  Blob b;
  // If the info word were not skipped, the factory would read 0x414 instead of 77.
  b.word(0).name("zt").word(0x414).word(77);  // type word + code, info word, content
  b.word(0).word(0x414).word(88);             // same type by index
  Deserializer d(b.data(), b.bytes(), nullptr);
  // Any distinct address will do: the pointer is passed along and compared, and must never be
  // dereferenced.
  Op const* producer = reinterpret_cast<Op const*>(&b);
  tensor_uptr t = kora::deserialize_tensor(producer, d, no_graph());
  EXPECT_EQ(t.get(), nullptr);
  EXPECT_EQ(g_seen.word, 77u);
  EXPECT_EQ(g_seen.producer, producer);
  kora::deserialize_tensor(nullptr, d, no_graph());
  EXPECT_EQ(g_seen.word, 88u);
  EXPECT_EQ(g_seen.calls, 2);
  EXPECT_EQ(d.bytes_left(), 0u);

  Blob unknown;
  unknown.word(0).name("zz9").word(0);
  Deserializer u(unknown.data(), unknown.bytes(), nullptr);
  EXPECT_THROW(kora::deserialize_tensor(nullptr, u, no_graph()), std::runtime_error);
}

}  // namespace

namespace {

TEST(DefaultPackageOpts, OneEmptyListForTheProcess) {
  auto& list = kora::default_package_opts();
  EXPECT_EQ(&list, &kora::default_package_opts());
  EXPECT_TRUE(list.empty());  // the op tables carry no rewrite rules
  kora::init_default_package_opt_map();
  kora::init_default_package_opt_map();  // enters the package once
  EXPECT_TRUE(list.empty());
}

}  // namespace
