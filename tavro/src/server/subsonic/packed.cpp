/*
 * Packs a list of objects into one flat byte buffer and writes it out as JSON, as XML or as a JSON
 * tree. PackedList appends members straight to its bytes; take() hands them over as a JSON binary
 * value with a subtype of their own, so a packed list can sit inside an ordinary tree. Each object
 * starts with a 16-bit member count, and each member is a key length, the key, a kind byte and a
 * value. The readers step through the bytes with a Cursor, and for_each_object leads them from
 * object to object. Writer and reader must agree on each width and on the order.
 */
#include "server/subsonic/packed.h"

#include "base/text.h"
#include "server/subsonic/envelope.h"

#include <nlohmann/json.hpp>

#include <cassert>
#include <charconv>
#include <cstring>
#include <optional>

namespace tavro::server::subsonic {
namespace {

using nlohmann::json;

// Marks the binary values that are packed lists; no other answer holds one.
constexpr std::uint64_t kPackedSubtype = 0x7a;

// Member kinds, after the key.
constexpr char kText = 's';
// Read back just like kText, but written to JSON without looking for characters to escape.
constexpr char kPlainText = 'p';
constexpr char kSigned = 'i';
constexpr char kUnsigned = 'u';
constexpr char kBool = 'b';
constexpr char kReal = 'd';
// Has no value bytes: the kind byte ends the member.
constexpr char kNull = 'n';
constexpr char kObject = 'o';

template <typename T>
void put(std::vector<std::uint8_t>& bytes, T value) {
  // An offset, since resize may move the buffer. The value is copied in the machine's own byte
  // order and at any alignment, so it has to be read back with memcpy and the same type.
  const auto at = bytes.size();
  bytes.resize(at + sizeof(T));
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// Reads what PackedList wrote; the bytes are its own, so nothing is checked.
struct Cursor {
  const std::uint8_t* p;
  template <typename T>
  T get() {
    T value;
    std::memcpy(&value, p, sizeof(T));
    p += sizeof(T);
    return value;
  }
  // The view points into the packed bytes and lasts no longer than they do.
  std::string_view view(std::size_t n) {
    const std::string_view v(reinterpret_cast<const char*>(p), n);
    p += n;
    return v;
  }
};

// One decoded member. Beside the key and kind, just the field that belongs to the kind is set; a
// null sets none. Key and text are views into the packed bytes.
struct Member {
  std::string_view key;
  char kind = kNull;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
  const std::uint8_t* object = nullptr;  // a member object's count
};

// Declared early because next_member and skip_object call each other for nested objects.
void skip_object(Cursor& c);

Member next_member(Cursor& c) {
  Member m;
  // The length is read before view runs, so the view starts at the first byte of the key.
  m.key = c.view(c.get<std::uint8_t>());
  m.kind = static_cast<char>(c.get<std::uint8_t>());
  switch (m.kind) {
    case kText:
    case kPlainText: m.text = c.view(c.get<std::uint32_t>()); break;
    case kSigned: m.i = c.get<std::int64_t>(); break;
    case kUnsigned: m.u = c.get<std::uint64_t>(); break;
    case kBool: m.b = c.get<std::uint8_t>() != 0; break;
    case kReal: m.d = c.get<double>(); break;
    case kObject:
      // Remembers where the nested object starts, then moves past it, so the caller can go on with
      // the next member and read the object later through its own cursor.
      m.object = c.p;
      skip_object(c);
      break;
    default: break;
  }
  return m;
}

void read_members(Cursor& c, std::vector<Member>& members) {
  // Keeps the capacity, so one vector can serve many objects without allocating again.
  members.clear();
  const auto n = c.get<std::uint16_t>();
  for (std::uint16_t k = 0; k < n; ++k) members.push_back(next_member(c));
}

// Objects store no byte length, so the way to find the end of one is to decode all its members,
// nested ones included.
void skip_object(Cursor& c) {
  const auto n = c.get<std::uint16_t>();
  for (std::uint16_t k = 0; k < n; ++k) next_member(c);
}

template <typename T>
void append_integer(std::string& out, T value) {
  // The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters, so
  // to_chars always has room and its error needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// nlohmann's own float writing, so the digits are the tree's.
void append_real(std::string& out, double value) { out += json(value).dump(); }

// Bytes that are written as they are when the text is UTF-8.
bool plain(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up need no escape, but they send the text to the UTF-8 check in
    // append_string.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return false;
  }
  return true;
}

void append_string(std::string& out, std::string_view s) {
  if (plain(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  if (!tavro_core::text::is_valid_utf8(s)) {
    // What nlohmann makes of bytes that are not UTF-8 is its own to say.
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied. For a"b the quote at 1 copies "a", sets run to 2 and adds
  // \", and the append after the loop copies "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Takes the cursor by value, so the caller's own position stays at the start of the object.
void object_json(std::string& out, Cursor c) {
  const auto n = c.get<std::uint16_t>();
  out += '{';
  for (std::uint16_t k = 0; k < n; ++k) {
    const Member m = next_member(c);
    if (k > 0) out += ',';
    append_string(out, m.key);
    out += ':';
    switch (m.kind) {
      case kText: append_string(out, m.text); break;
      case kPlainText:
        out += '"';
        out += m.text;
        out += '"';
        break;
      case kSigned: append_integer(out, m.i); break;
      case kUnsigned: append_integer(out, m.u); break;
      case kBool: out += m.b ? "true" : "false"; break;
      case kReal: append_real(out, m.d); break;
      case kObject: object_json(out, Cursor{m.object}); break;
      default: out += "null";
    }
  }
  out += '}';
}

// Scalar text as scalar_text gives it; none for null and objects.
bool member_text(const Member& m, std::string& scratch, std::string_view& text) {
  // A number's text lives in scratch, so the view handed back holds just until the next call with
  // the same scratch.
  scratch.clear();
  switch (m.kind) {
    case kText:
    case kPlainText: text = m.text; return true;
    case kSigned: append_integer(scratch, m.i); break;
    case kUnsigned: append_integer(scratch, m.u); break;
    case kBool: scratch = m.b ? "true" : "false"; break;
    case kReal: append_real(scratch, m.d); break;
    default: return false;
  }
  text = scratch;
  return true;
}

// As write_xml writes an object.
void object_xml(std::string& out, std::string_view name, Cursor c, std::vector<Member>& members) {
  // All members are decoded first, because attributes must be written before child elements
  // whatever order they were packed in.
  read_members(c, members);
  out += '<';
  out += name;
  std::string scratch;
  std::optional<std::string> content;
  bool has_children = false;
  for (const auto& m : members) {
    if (m.kind == kObject) {
      has_children = true;
      continue;
    }
    std::string_view t;
    if (!member_text(m, scratch, t)) continue;
    // A scalar "value" becomes the element's content, not an attribute: name "a" and value "b" in
    // an element g give <g name="a">b</g>. It is copied because t may point into scratch, which
    // the next member overwrites.
    if (m.key == "value") {
      content = std::string(t);
      continue;
    }
    out += ' ';
    out += m.key;
    out += "=\"";
    xml_escape(out, t);
    out += '"';
  }
  // An empty "value" text still counts as content and gives an opening and a closing tag; a null
  // one does not.
  if (!has_children && !content) {
    out += "/>";
    return;
  }
  out += '>';
  if (content) xml_escape(out, *content);
  // The nested call clears the vector it is given, and this loop is still walking `members`, so
  // children need another one. Siblings share it.
  std::vector<Member> inner;
  for (const auto& m : members) {
    if (m.kind == kObject) object_xml(out, m.key, Cursor{m.object}, inner);
  }
  out += "</";
  out += name;
  out += '>';
}

// Moves the caller's cursor past the object while it builds the tree.
json object_tree(Cursor& c) {
  json out = json::object();
  const auto n = c.get<std::uint16_t>();
  for (std::uint16_t k = 0; k < n; ++k) {
    const Member m = next_member(c);
    json& v = out[std::string(m.key)];
    switch (m.kind) {
      case kText:
      case kPlainText: v = std::string(m.text); break;
      case kSigned: v = m.i; break;
      case kUnsigned: v = m.u; break;
      case kBool: v = m.b; break;
      case kReal: v = m.d; break;
      case kObject: {
        Cursor inner{m.object};
        v = object_tree(inner);
        break;
      }
      default: v = nullptr;
    }
  }
  return out;
}

// Calls `each` with a cursor at every object of the list.
template <typename Each>
void for_each_object(const json& packed, Each each) {
  const auto& bytes = packed.get_binary();
  Cursor c{bytes.data()};
  const std::uint8_t* end = bytes.data() + bytes.size();
  // The list stores no object count; it ends where the bytes end, and an empty list makes no
  // calls.
  while (c.p < end) {
    // The callbacks take the cursor by value, so c still stands at the object's start when
    // skip_object moves it on. A callback that took it by reference would make the loop skip an
    // object.
    each(c);
    skip_object(c);
  }
}

}  // namespace

// Starts an object with a count of zero, which key() raises with each member. Its place is kept as
// an offset because the buffer moves as it grows.
void PackedList::open() {
  open_.push_back(bytes_.size());
  put<std::uint16_t>(bytes_, 0);
  last_key_.emplace_back();
}

// Writes nothing, as the count is already right; the enclosing object, if there is one, becomes
// the current one again.
void PackedList::close() {
  assert(!open_.empty());
  last_key_.pop_back();
  open_.pop_back();
}

void PackedList::begin_object() {
  assert(open_.empty());
  open();
}

void PackedList::end_object() {
  close();
  assert(open_.empty());
  ++objects_;
}

// Counts a member in the innermost open object and writes its key and kind. The caller must append
// the matching value right after it, or the reader loses its place. The key length is a single
// byte, hence the limit of 255.
void PackedList::key(std::string_view key, char kind) {
  assert(!open_.empty() && key.size() < 256);
#ifndef NDEBUG
  // Keys must rise strictly within an object, which also rules out duplicates. That is the order
  // in which nlohmann's default object yields its keys, so packed and tree answers list members
  // alike. A nested object has its own last key and starts afresh.
  assert((last_key_.back().empty() || last_key_.back() < key) && "members out of key order");
  last_key_.back().assign(key);
#endif
  std::uint16_t count;
  // Copied out and back with memcpy because the count may lie at an odd address.
  std::memcpy(&count, bytes_.data() + open_.back(), sizeof count);
  ++count;
  std::memcpy(bytes_.data() + open_.back(), &count, sizeof count);
  bytes_.push_back(static_cast<std::uint8_t>(key.size()));
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  bytes_.push_back(static_cast<std::uint8_t>(kind));
}

void PackedList::text(std::string_view k, std::string_view value) {
  key(k, kText);
  put(bytes_, static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

// The caller must know that the value is ASCII without quotes, backslashes or control characters:
// object_json copies it unescaped, and the check here is gone in builds with NDEBUG.
void PackedList::plain_text(std::string_view k, std::string_view value) {
  assert(plain(value) && "a plain text with bytes JSON escapes");
  key(k, kPlainText);
  put(bytes_, static_cast<std::uint32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

void PackedList::number(std::string_view k, std::int64_t value) {
  key(k, kSigned);
  put(bytes_, value);
}

void PackedList::number(std::string_view k, std::uint64_t value) {
  key(k, kUnsigned);
  put(bytes_, value);
}

void PackedList::boolean(std::string_view k, bool value) {
  key(k, kBool);
  bytes_.push_back(value ? 1 : 0);
}

void PackedList::real(std::string_view k, double value) {
  key(k, kReal);
  put(bytes_, value);
}

void PackedList::null(std::string_view k) { key(k, kNull); }

// The key is counted in the outer object first; then open() puts the new count right after the
// kind byte, where next_member expects the nested object to start. Keys go to the nested object
// until end_member_object.
void PackedList::begin_member_object(std::string_view k) {
  key(k, kObject);
  open();
}

void PackedList::end_member_object() { close(); }

// Needs all objects closed. The bytes are moved out, not copied, and the list is left empty.
json PackedList::take() {
  assert(open_.empty());
  objects_ = 0;
  return json::binary(std::move(bytes_), kPackedSubtype);
}

bool is_packed(const json& value) {
  // The order matters: get_binary throws on a value that is not binary.
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kPackedSubtype;
}

json unpack(const json& packed) {
  json list = json::array();
  for_each_object(packed, [&](Cursor c) { list.push_back(object_tree(c)); });
  return list;
}

// Walks the tree itself instead of calling dump on the whole, since a packed list may sit at any
// depth and dump would write it as binary. Floats and other binary values still go to dump.
void write_json(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        write_json(out, member);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      return;
    }
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case json::value_t::null: out += "null"; return;
    case json::value_t::binary:
      if (is_packed(value)) {
        // The text is about as long as the packed bytes.
        out.reserve(out.size() + value.get_binary().size() + value.get_binary().size() / 4);
        out += '[';
        bool first = true;
        for_each_object(value, [&](Cursor c) {
          if (!first) out += ',';
          first = false;
          object_json(out, c);
        });
        out += ']';
        return;
      }
      break;
    default: break;
  }
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes one element called `name` per object, side by side with nothing around them; an empty
// list writes nothing. The top-level objects share one members buffer.
void write_packed_xml(std::string& out, std::string_view name, const json& packed) {
  std::vector<Member> members;
  members.reserve(32);
  for_each_object(packed, [&](Cursor c) { object_xml(out, name, c, members); });
}

}  // namespace tavro::server::subsonic
