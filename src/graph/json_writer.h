#pragma once
// A small streaming writer of indented JSON text for debugging output.
//
// Nodes are opened as objects: an Object writes "{", an Array "[" when it is
// made, every add writes one item on a new line (indented by two spaces per
// level below the root, the previous item's line ending in a comma), and a
// node writes its closing bracket on a line of its own when it is destroyed.
// The writer keeps no stack of open nodes: a child must be destroyed before
// its parent gets its next item or is destroyed. It writes null values and
// nested objects and arrays only; keys are copied as they are, without any
// escaping. The stream's state is never tested.
//
// Layout of a node of depth d: each item starts with ",\n" (or "\n" for the
// first one) and 2 * (d + 1) spaces; the closing bracket follows "\n" and
// 2 * d spaces. An empty node is its opening bracket, a newline and its
// closing bracket.
#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace json_writer {

class Object;
class Array;

class Node {
 public:
  Node(Node const&) = delete;
  Node& operator=(Node const&) = delete;

  uint32_t depth() const { return depth_; }

 protected:
  Node(std::ostream& os, uint32_t depth) : os_(&os), depth_(depth) {}
  ~Node() = default;

  // Starts an item: the separator, the indentation, and the node marked as
  // having items.
  void item_start();
  // Starts a keyed item: the item start and "\"key\": ".
  void key_start(std::string const& key);
  // The closing line of the node: "\n", 2 * depth spaces and the bracket.
  void close(char bracket);

  bool has_items_ = false;
  std::ostream* os_;
  uint32_t depth_;
};

class Object : public Node {
 public:
  // Writes "{".
  Object(std::ostream& os, uint32_t depth);
  // Writes the closing line and "}".
  virtual ~Object();

  // "key": null
  void add_null(std::string const& key);
  // "key": { ... } / "key": [ ... ] as a child node of depth d + 1.
  std::unique_ptr<Object> add_object(std::string const& key);
  std::unique_ptr<Array> add_array(std::string const& key);
};

class Array : public Node {
 public:
  // Writes "[".
  Array(std::ostream& os, uint32_t depth);
  // Writes the closing line and "]".
  virtual ~Array();

  void add_null();
  std::unique_ptr<Object> add_object();
  std::unique_ptr<Array> add_array();
};

// A file with a root node of depth 0 (Object or Array). Opening truncates
// an existing file; when it cannot be opened the output is lost silently.
// Destruction closes the root node first, then the file.
template <typename RootNode>
class FileWriter {
 public:
  explicit FileWriter(std::string const& path)
      : file_(path, std::ios::out | std::ios::trunc | std::ios::binary), root_(file_, 0) {}
  FileWriter(FileWriter const&) = delete;
  FileWriter& operator=(FileWriter const&) = delete;

  RootNode& root() { return root_; }

 private:
  std::ofstream file_;  // declared first: destroyed after the root node
  RootNode root_;
};

using ObjectFile = FileWriter<Object>;
using ArrayFile = FileWriter<Array>;

}  // namespace json_writer
