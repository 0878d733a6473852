#pragma once
// The objects of an answer's long lists (songs, albums), packed into bytes
// as they are made and written straight into the answer's text: as a tree,
// a list of 500 songs is some 12,000 map nodes made, written and freed.
//
// A packed list travels in the answer's tree as one binary value, which
// both renderings (write_json, write_xml) write as the list it stands for:
// a JSON array, or one element per object named by the list's key. The
// bytes are those the same objects give as a tree. Members must be added in
// key order (byte order, as the tree's maps sort them), each key once.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::server::subsonic {

class PackedList {
 public:
  // An object of the list; then its members, then end_object.
  void begin_object();
  void end_object();

  void text(std::string_view key, std::string_view value);
  // A text made of printable ASCII without quote or backslash (ids, times,
  // fixed words), which JSON writes as it is.
  void plain_text(std::string_view key, std::string_view value);
  void number(std::string_view key, std::int64_t value);
  void number(std::string_view key, std::uint64_t value);
  void boolean(std::string_view key, bool value);
  // A number as the tree writes a double; NaN and infinities give null.
  void real(std::string_view key, double value);
  void null(std::string_view key);
  // A member that is an object: its members, then end_member_object.
  void begin_member_object(std::string_view key);
  void end_member_object();

  std::size_t size() const { return objects_; }
  // The list as the binary value that stands for it in a tree.
  nlohmann::json take();

 private:
  void key(std::string_view key, char kind);
  void open();
  void close();

  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> open_;  // where each open object's member count is
  std::vector<std::string> last_key_;  // of each open object, to check the order
  std::size_t objects_ = 0;
};

// True for a packed list's binary value.
bool is_packed(const nlohmann::json& value);

// The objects of a packed list as a tree (an array of objects).
nlohmann::json unpack(const nlohmann::json& packed);

// Appends `value` as compact JSON, the bytes nlohmann's dump writes (strings
// not UTF-8 with U+FFFD), packed lists as the arrays they stand for.
void write_json(std::string& out, const nlohmann::json& value);

// Appends each object of a packed list as an element `name`, as write_xml
// writes an array of objects.
void write_packed_xml(std::string& out, std::string_view name, const nlohmann::json& packed);

}  // namespace tavro::server::subsonic
