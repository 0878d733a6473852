#pragma once
// What a process has, read from /proc: whether a library was loaded, whether
// a thread is still there, how often it slept.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tavro_test {

// The first line of /proc/<pid>/maps ("self": this process) whose path holds
// one of the names; none when no mapping does or the process is gone.
std::optional<std::string> mapped_line(const std::string& pid, std::initializer_list<std::string_view> names);

inline bool maps(std::string_view name) { return mapped_line("self", {name}).has_value(); }

// Whether a thread of this process has the name (as the kernel keeps it).
bool has_thread_named(std::string_view name);

// The voluntary context switches so far of this process's thread with the
// name; none when there is no such thread.
std::optional<long> voluntary_switches(std::string_view name);

}  // namespace tavro_test
