#pragma once
// A library opened at its first use instead of at the program's start, for
// the large ones that most runs of the program never need.

#include <expected>
#include <optional>
#include <string>

namespace tavro_core::base {

class SharedLibrary {
 public:
  // The handle stays open for the life of the process, as a linked library
  // would. A failure is a display text naming the library.
  static std::expected<SharedLibrary, std::string> open(const char* soname);

  // The symbol, or null; the first name not found is kept for missing().
  void* find(const char* name);
  // "{library} lacks {name}" for the first symbol find did not find.
  std::optional<std::string> missing() const;

  // Opens the library and hands `fill` a finder of its symbols; the text of
  // a failure (not opened, or the first symbol missing), or none.
  template <typename Fill>
  static std::optional<std::string> load(const char* soname, Fill&& fill) {
    auto library = open(soname);
    if (!library) return std::move(library.error());
    fill([&](const char* name) { return library->find(name); });
    return library->missing();
  }

 private:
  SharedLibrary(const char* soname, void* handle) : soname_(soname), handle_(handle) {}
  const char* soname_;
  void* handle_;
  std::optional<std::string> missing_;
};

}  // namespace tavro_core::base
