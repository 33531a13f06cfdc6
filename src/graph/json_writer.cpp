/*
 * Text goes straight to the stream: item_start or key_start writes the separator and indentation,
 * then the add method writes null or makes a child one level deeper, whose constructor writes the
 * opening bracket and whose destructor writes the closing one through close.
 */
#include "graph/json_writer.h"

namespace json_writer {

namespace {

void spaces(std::ostream& os, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) os.put(' ');
}

}  // namespace

void Node::item_start() {
  // The separator goes before an item because the node cannot know whether another will follow, so
  // the last item gets no trailing comma.
  if (has_items_)
    os_->write(",\n", 2);
  else
    os_->put('\n');
  spaces(*os_, 2u * (depth_ + 1u));
  has_items_ = true;
}

void Node::key_start(std::string const& key) {
  item_start();
  os_->put('"');
  os_->write(key.data(), std::streamsize(key.size()));
  os_->write("\": ", 3);
}

void Node::close(char bracket) {
  os_->put('\n');
  spaces(*os_, 2u * depth_);
  os_->put(bracket);
}

Object::Object(std::ostream& os, uint32_t depth) : Node(os, depth) { os_->put('{'); }

// Closing happens in the derived destructor, as Node does not know its bracket.
Object::~Object() { close('}'); }

void Object::add_null(std::string const& key) {
  key_start(key);
  os_->write("null", 4);
}

std::unique_ptr<Object> Object::add_object(std::string const& key) {
  key_start(key);
  return std::make_unique<Object>(*os_, depth_ + 1u);
}

std::unique_ptr<Array> Object::add_array(std::string const& key) {
  key_start(key);
  return std::make_unique<Array>(*os_, depth_ + 1u);
}

Array::Array(std::ostream& os, uint32_t depth) : Node(os, depth) { os_->put('['); }

Array::~Array() { close(']'); }

void Array::add_null() {
  item_start();
  os_->write("null", 4);
}

std::unique_ptr<Object> Array::add_object() {
  item_start();
  return std::make_unique<Object>(*os_, depth_ + 1u);
}

std::unique_ptr<Array> Array::add_array() {
  item_start();
  return std::make_unique<Array>(*os_, depth_ + 1u);
}

}  // namespace json_writer
