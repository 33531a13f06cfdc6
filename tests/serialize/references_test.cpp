/*
 * Checks how the stream names things it has already seen: op and tensor types, shared objects and
 * tensors. Types and shared objects are numbered in order of first use, and their content follows
 * just that first time. A tensor may be referenced before it is written; such a reference takes a
 * numbered cell, and a later fix-up word list tells the reader which cells belong to the new
 * object. Scripts are written and read back through the two index classes, and hand-built blobs
 * cover malformed input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "blob_words.h"
#include "graph/graph.h"
#include "serialize/deserializer.h"
#include "serialize/serializer.h"

namespace {

using blobtest::Outcome;
using blobtest::Reader;
using blobtest::run_reader;
using blobtest::Words;

// Used just for their typeid, which keys the type maps.
struct OpTypeA {};
struct OpTypeB {};

// Distinct factory addresses for the fake registries; the tests never call
// them.
void fake_a() {}
void fake_b() {}
// The addresses are compared and never called; calling through the cast pointer type would be
// undefined behaviour.
const kora::OpDeserFn kFactoryA = reinterpret_cast<kora::OpDeserFn>(&fake_a);
const kora::OpDeserFn kFactoryB = reinterpret_cast<kora::OpDeserFn>(&fake_b);
const kora::TensorDeserFn kTensorFactory = reinterpret_cast<kora::TensorDeserFn>(&fake_a);

// Knows two op names and one tensor code. A null result is how the lookup reports an unknown name,
// which the reader turns into a runtime_error.
kora::DeserializerRegistryLinks fake_links() {
  kora::DeserializerRegistryLinks l;
  l.find_op = [](void const*, std::string_view name) -> kora::OpDeserFn {
    if (name == "Softmax@fB*2.t") return kFactoryA;
    if (name == "Add@cB*2.t") return kFactoryB;
    return nullptr;
  };
  l.find_tensor = [](void const*, std::string_view code) -> kora::TensorDeserFn {
    return code == "cB" ? kTensorFactory : nullptr;
  };
  return l;
}

// An empty graph for readers that are given one but build nothing in it.
Graph& no_graph() {
  // Built on first use and shared by the tests, which works because the readers here add nothing
  // to it.
  static Graph g(0u);
  return g;
}

TEST(TypeWords, IndexesInOrderOfFirstUseAndNameOnlyOnce) {
  unsigned ia = 99, ia2 = 99, ib = 99;
  const Words w = blobtest::write_words([&](kora::Serializer& s) {
    // The word holds the index in its low bits and the flags from bit 28 up, so the second use
    // with 3 | 4 is 0x70000000 and carries no name. Op and tensor types are numbered separately:
    // OpTypeB is 1 among the ops but 0 among the tensors.
    ia = s.serialize_X_type(s.op_type_map(), typeid(OpTypeA), "Softmax@fB*2.t", 0);
    ia2 = s.serialize_X_type(s.op_type_map(), typeid(OpTypeA), "Softmax@fB*2.t", 3 | 4);
    ib = s.serialize_X_type(s.op_type_map(), typeid(OpTypeB), "Add@cB*2.t", 1);
    s.serialize_X_type(s.tensor_type_map(), typeid(OpTypeB), "cB", 0);
  });
  EXPECT_EQ(ia, 0u);
  EXPECT_EQ(ia2, 0u);
  EXPECT_EQ(ib, 1u);
  // Word, length 14, 4 name words; word with top nibble 7; word 1 | 1 << 28,
  // length, 3 name words; tensor word 0, length 2, one name word.
  ASSERT_EQ(w.size(), 6u + 1u + 5u + 3u);
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 14u);
  EXPECT_EQ(w[6], 0x70000000u);
  EXPECT_EQ(w[7], 0x10000001u);
  EXPECT_EQ(w[8], 10u);
  EXPECT_EQ(w[12], 0u);
  EXPECT_EQ(w[13], 2u);

  Reader r(w, fake_links());
  kora::Deserializer& d = r.d;
  // Reads must follow the order of the writes. op_flags holds the flags of the latest op word, so
  // it is checked before the next read replaces it.
  EXPECT_EQ(kora::deserialize_op_idx(d, no_graph()), 0u);
  EXPECT_EQ(d.op_flags, 0u);
  EXPECT_TRUE(d.op_deserializer(0) == kFactoryA);
  EXPECT_EQ(kora::deserialize_op_idx(d, no_graph()), 0u);
  EXPECT_EQ(d.op_flags, 7u);
  EXPECT_EQ(kora::deserialize_op_idx(d, no_graph()), 1u);
  EXPECT_EQ(d.op_flags, 1u);
  EXPECT_TRUE(d.op_deserializer(1) == kFactoryB);
  EXPECT_TRUE(d.deserialize_tensor_identification() == kTensorFactory);
  EXPECT_EQ(d.bytes_left(), 0u);
}

TEST(TypeWords, TypeOwnNameStandsInForANullName) {
  const Words w = blobtest::write_words(
      [](kora::Serializer& s) { s.serialize_X_type(s.op_type_map(), typeid(OpTypeA), nullptr, 0); });
  // The expected text comes from typeid at run time, because the spelling of name() depends on the
  // compiler.
  const std::string own = typeid(OpTypeA).name();
  ASSERT_EQ(w[1], own.size());
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(&w[2]), own.size()), own);
}

struct TypeWordCase {
  const char* name;
  Words blob;
  bool tensor;
  const char* exception;
  const char* what;
  const char* out;
  const char* error_text;
};

TEST(TypeWords, UnknownNamesAndOutOfOrderIndexesTable) {
  // A new type must use the next free index; with both tables empty that is 0, so 5 and 1 are
  // refused. The errors travel by different routes: an unknown op name is printed, a bad index is
  // kept as the stream's error text, and an unknown tensor code shows just in the exception.
  const std::vector<TypeWordCase> cases = {
      {"unknown op name", {0, 3, 0x00585858}, false, "runtime_error", "Op deserialization failed",
       "serialize.cc:130:ERROR:Op deserialization failed: op [[XXX]] not found\n", ""},
      {"unknown tensor code", {0, 2, 0x00007A7A}, true, "runtime_error", "tensor deserialization failed", "", ""},
      {"op index skips ahead", {5, 3, 0}, false, "runtime_error", "bad op type index", "", "bad op type index"},
      {"tensor index skips ahead", {1, 2, 0}, true, "runtime_error", "bad tensor type index", "",
       "bad tensor type index"},
      {"op name longer than the name buffer", {0, 5000}, false, "length_error", "deserialize underflow", "",
       "deserialize length exceeds name buffer"},
      {"op name cut short", {0, 9, 0x41414141}, false, "length_error", "deserialize underflow", "serialize.cc:481:",
       ""},
      {"missing name", {0}, true, "length_error", "deserialize underflow", "serialize.h:812:", ""},
  };
  for (const TypeWordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.blob, fake_links());
    const Outcome o = run_reader(r.d, [&](kora::Deserializer& d) {
      if (c.tensor) {
        (void)d.deserialize_tensor_identification();
      } else {
        (void)kora::deserialize_op_idx(d, no_graph());
      }
    });
    EXPECT_EQ(o.exception, c.exception);
    EXPECT_EQ(o.what, c.what);
    EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
    EXPECT_EQ(o.error_text, c.error_text);
    // A failed read must not leave a half-made type behind, since later indexes are checked
    // against this table.
    EXPECT_TRUE(r.d.op_type_table().empty());
  }
}

TEST(SharedObjects, WrittenOnceAndReferencedAfter) {
  int shape_a = 0, shape_b = 0;
  std::vector<bool> first;
  const Words w = blobtest::write_words([&](kora::Serializer& s) {
    for (void const* p : {static_cast<void const*>(&shape_a), static_cast<void const*>(&shape_a),
                          static_cast<void const*>(&shape_b), static_cast<void const*>(&shape_a)}) {
      // True means first use, and the caller must then write the content at once, because the
      // reader expects it right behind the index word. Indexes start at 1, so the four calls give
      // 1, content, 1, 2, content, 1.
      const bool f = s.serialize_shared_obj_func(p);
      first.push_back(f);
      if (f) s.word(p == &shape_a ? 0xAAAA : 0xBBBB);  // the content, first use only
    }
  });
  EXPECT_EQ(first, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(w, (Words{1, 0xAAAA, 1, 2, 0xBBBB, 1}));

  Reader r(w);
  kora::Deserializer& d = r.d;
  std::vector<int> built;
  for (int i = 0; i < 4; ++i) {
    // A null slot means that the object is new: the caller reads the content and fills the slot
    // before the next reference, or the object would be taken for new again.
    void** slot = d.deserialize_shared_obj_func();
    if (*slot == nullptr) {
      built.push_back(int(d.word()));
      *slot = &built;  // any object
    }
  }
  EXPECT_EQ(built, (std::vector<int>{0xAAAA, 0xBBBB}));
  EXPECT_EQ(d.shared_obj_table().size(), 2u);

  // 0 is no index, 2 skips the first object, and in the third blob 3 comes when one object is
  // known. The loop inside has no exit of its own and relies on the exception.
  for (const Words& bad : {Words{0}, Words{2}, Words{1, 0, 3}}) {
    Reader rb(bad);
    const Outcome o = run_reader(rb.d, [](kora::Deserializer& dd) {
      for (;;) {
        void** slot = dd.deserialize_shared_obj_func();
        if (*slot == nullptr) *slot = slot;
        (void)dd.word();
      }
    });
    EXPECT_EQ(o.exception, "runtime_error");
    EXPECT_EQ(o.error_text, "bad shared object index");
  }
}

// A script of references and tensors, written through SerializeIndex and
// read back through DeserializeIndex.
struct Step {
  bool tensor;  // a tensor record (else a reference from an op)
  unsigned object;
};

// With both top bits clear a record is not mistaken for a forward reference (bit 31) or a fix-up
// (bit 30). Object numbers must stay below bit 25 so that they do not run into the mark.
constexpr uint32_t kTensorMark = 0x3E000000u;  // bits 30 and 31 clear, object number below

// The objects supply distinct addresses and their values are not used. The default of 2^20 words
// leaves room for the script with more than 65000 objects.
Words write_script(std::vector<Step> const& script, std::vector<int> const& objects, unsigned words = 1u << 20) {
  return blobtest::write_words(
      [&](kora::Serializer& s) {
        for (const Step& st : script) {
          void const* p = &objects[st.object];
          if (st.tensor) {
            s.word(kTensorMark | st.object);
            s.tensor_index().record_object(s, p);
          } else {
            s.tensor_index().write_refs(s, &p, 1);
          }
        }
        // Ends the stream: a fix-up still waiting for a following reference is written now, then a
        // closing 0 word.
        s.tensor_index().write_fixups(s);
      },
      words);
}

void read_script(std::vector<Step> const& script, std::vector<int>& objects, Words const& w) {
  Reader r(w);
  kora::Deserializer& d = r.d;
  // Sized once and never grown, because a forward reference keeps the address of its element and
  // writes there later.
  std::vector<void*> dest(script.size(), nullptr);
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i].tensor) {
      ASSERT_EQ(d.word(), kTensorMark | script[i].object);
      d.object_index().add_object(d, &objects[script[i].object]);
    } else {
      d.object_index().read_refs(d, &dest[i], 1);
    }
  }
  // This read first applies the last fix-ups and then returns the closing 0. Destinations are
  // compared after it, since forward ones may be filled only at this point.
  EXPECT_EQ(d.object_index().read_ref(d), 0u);
  EXPECT_EQ(d.bytes_left(), 0u);
  EXPECT_EQ(d.object_index().unresolved(), 0u);
  for (size_t i = 0; i < script.size(); ++i) {
    if (!script[i].tensor) {
      EXPECT_EQ(dest[i], &objects[script[i].object]) << "step " << i;
    }
  }
}

TEST(TensorReferences, TwoForwardReferencesArePatchedByOneFixup) {
  std::vector<int> objects(3);
  const std::vector<Step> script = {{false, 0}, {false, 0}, {true, 0}, {false, 1}, {true, 1}, {false, 0}, {false, 1}};
  const Words w = write_script(script, objects);
  // Two cells, then the fix-up (newer cell 1 first, older cell 0 last) before
  // the next reference.
  EXPECT_EQ(w[0], 0x80000000u);
  // The same object takes a second cell, not a second mention of cell 0. In the fix-up below,
  // 0x40000001 names the first object added, counted from 1. The next word holds two 16-bit units:
  // cell 1, then cell 0 with 0x4000, which marks the last item.
  EXPECT_EQ(w[1], 0x80000001u);
  EXPECT_EQ(w[2], kTensorMark);
  EXPECT_EQ(w[3], 0x40000001u);
  EXPECT_EQ(w[4], (1u << 16) | 0x4000u);
  // Cells came back through the free list.
  EXPECT_EQ(w[5], 0x80000000u);
  read_script(script, objects, w);
}

TEST(TensorReferences, FixupWordFormsOfTheExamples) {
  std::vector<int> objects(9);
  // Cells 0..7 go to objects 0,1,2,3,4,8,6,8: object 8 holds cells 5 and 7.
  std::vector<Step> script = {{false, 0}, {false, 1}, {false, 2}, {false, 3},
                              {false, 4}, {false, 8}, {false, 6}, {false, 8}};
  script.push_back({true, 8});
  const Words w = write_script(script, objects);
  // Eight references, the record, a two-word fix-up and the closing 0. The other cells stay open
  // because their objects are never written, so this script is not read back.
  ASSERT_EQ(w.size(), 8u + 1u + 2u + 1u);
  EXPECT_EQ(w[9], 0x40000001u);
  EXPECT_EQ(w[10], (7u << 16) | 0x4000u | 5u);
  EXPECT_EQ(w[11], 0u);

  // A single pending cell 5 is one long item.
  std::vector<Step> single = {{false, 0}, {false, 1}, {false, 2}, {false, 3}, {false, 4}, {false, 8}, {true, 8}};
  const Words ws = write_script(single, objects);
  EXPECT_EQ(ws[7], 0x40000001u);
  // Bit 31 marks a long item, which fills two units, and bit 30 the last one; the cell number is
  // in the low bits.
  EXPECT_EQ(ws[8], 0xC0000005u);

  // The reader accepts the short form as well: {s, (0x4000 | 5) << 16}.
  Words alt = {0x80000000u, 0x80000001u, 0x80000002u, 0x80000003u, 0x80000004u, 0x80000005u,
               kTensorMark, 0x40000001u, (0x4005u << 16), 0u};
  Reader r(alt);
  kora::Deserializer& d = r.d;
  void* dest[6] = {};
  // All six forward references are read in one call. The fix-up fills dest[5] alone, as the short
  // unit 0x4005 means cell 5 and last.
  d.object_index().read_refs(d, dest, 6);
  ASSERT_EQ(d.word(), kTensorMark);
  d.object_index().add_object(d, &objects[8]);
  EXPECT_EQ(d.object_index().read_ref(d), 0u);
  EXPECT_EQ(dest[5], &objects[8]);
  EXPECT_EQ(dest[4], nullptr);
  EXPECT_EQ(d.object_index().unresolved(), 5u) << "cells 0 to 4 are still waiting";
}

TEST(TensorReferences, LongCellStraddlesTwoWordsAfterAShortUnit) {
  // Object Z takes cell 1, then cell 0x10000 once 0xFFFE fillers took cells
  // 2..0xFFFF, then cell 0 when filler 0's fix-up returned it.
  const unsigned kZ = 0x10000;
  // A short unit has 14 bits for the cell, so 0x10000 needs the long form. One object per cell is
  // needed to push the numbers that high.
  std::vector<int> objects(kZ + 1);
  std::vector<Step> script;
  script.push_back({false, 0});
  script.push_back({false, kZ});
  for (unsigned i = 2; i < 0x10000; ++i) script.push_back({false, i});
  script.push_back({false, kZ});
  script.push_back({true, 0});
  script.push_back({false, kZ});
  script.push_back({true, kZ});
  // Writes the remaining objects, so that read_script finds no unresolved cell at the end.
  for (unsigned i = 2; i < 0x10000; ++i) script.push_back({true, i});
  const Words w = write_script(script, objects);
  // After Z's record: 0x40000002; cell 0 short (not last) with the long cell
  // 0x10000 starting in the low half; its second half; cell 1 last.
  size_t z = 0;
  while (z < w.size() && w[z] != (kTensorMark | kZ)) ++z;
  ASSERT_LT(z + 4, w.size());
  // The fix-up does not follow the record of Z directly: it waits for the next reference, so the
  // scan below has to search past the filler records.
  EXPECT_EQ(w[z + 1], kTensorMark | 2u);
  size_t f = z;
  while (f < w.size() && w[f] != 0x40000002u) ++f;
  ASSERT_LT(f + 3, w.size());
  // The upper unit is cell 0 in short form; 0x8001 opens a long item whose upper part is 1. The
  // next word supplies its lower part, 0, which makes cell 0x10000, and then 0x4001: cell 1, last.
  // The newest cell comes first.
  EXPECT_EQ(w[f + 1], 0x00008001u);
  EXPECT_EQ(w[f + 2], 0x00004001u);
  read_script(script, objects, w);
}

struct RefCase {
  const char* name;
  Words blob;
  unsigned objects_before;  // objects added before the reads
  unsigned refs;            // references read (then the closing read_ref)
  const char* exception;
  const char* what;
  const char* error_text;
};

TEST(TensorReferences, MalformedReferencesTable) {
  // Plain references count from 1, so 0 and anything above the object count are refused. A cell
  // takes two destinations at most and is empty again after its fix-up, so naming it twice fails.
  // In the case that never ends, cells 0 to 3 are listed without the last mark, and the reader
  // runs off the blob. The out_of_range cases leave no error text in the stream.
  const std::vector<RefCase> cases = {
      {"plain reference 0", {0}, 1, 1, "runtime_error", "bad tensor reference", "bad tensor reference"},
      {"plain reference past the count", {2}, 1, 1, "runtime_error", "bad tensor reference", "bad tensor reference"},
      {"forward cell beyond the pending table", {0x80000003u}, 0, 1, "runtime_error",
       "bad forward tensor reference", "bad forward tensor reference"},
      {"third destination for one cell", {0x80000000u, 0x80000000u, 0x80000000u}, 0, 3, "runtime_error",
       "tensor reference cell already holds two destinations",
       "tensor reference cell already holds two destinations"},
      {"fix-up sequence beyond the objects", {0x80000000u, 0x40000005u, 0xC0000000u}, 1, 2, "out_of_range", "vector",
       ""},
      {"fix-up sequence 0", {0x80000000u, 0x40000000u, 0xC0000000u}, 1, 2, "out_of_range", "vector", ""},
      {"fix-up word with bit 31", {0x80000000u, 0xC0000001u, 0xC0000000u}, 1, 2, "out_of_range", "vector", ""},
      {"fix-up cell beyond the pending table", {0x80000000u, 0x40000001u, 0xC0000009u}, 1, 2, "out_of_range",
       "vector", ""},
      {"fix-up cell without destination", {0x80000000u, 0x40000001u, 0xC0000000u, 0x40000001u, 0xC0000000u}, 1, 3,
       "runtime_error", "tensor fix-up names a cell without destination",
       "tensor fix-up names a cell without destination"},
      {"fix-up items never end",
       {0x80000000u, 0x80000001u, 0x80000002u, 0x80000003u, 0x40000001u, 0x00000001u, 0x00020003u}, 1, 5,
       "length_error", "deserialize underflow", ""},
      {"fix-up cut inside a long item", {0x80000000u, 0x40000001u, 0x00008000u}, 1, 2, "length_error",
       "deserialize underflow", ""},
      {"closing table missing", {}, 0, 0, "length_error", "deserialize underflow", ""},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> objects(4);
    Reader r(c.blob);
    // One more than refs, so the vector is not empty even when no reference is read.
    std::vector<void*> dest(c.refs + 1, nullptr);
    const Outcome o = run_reader(r.d, [&](kora::Deserializer& d) {
      // Objects go in first, so that a plain reference or a fix-up sequence of 1 is valid in the
      // cases that allow it.
      for (unsigned i = 0; i < c.objects_before; ++i) d.object_index().add_object(d, &objects[i]);
      for (unsigned i = 0; i < c.refs; ++i) d.object_index().read_refs(d, &dest[i], 1);
      (void)d.object_index().read_ref(d);
    });
    EXPECT_EQ(o.exception, c.exception);
    EXPECT_EQ(o.what, c.what);
    EXPECT_EQ(o.error_text, c.error_text);
    // Even when a read fails midway, a destination is either untouched or points to one of the
    // objects, never to something made up from the blob.
    for (void* p : dest) {
      if (p != nullptr) {
        EXPECT_TRUE(p == &objects[0] || p == &objects[1] || p == &objects[2]);
      }
    }
  }
}

}  // namespace
