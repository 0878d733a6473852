#pragma once
// Sets and unsets environment variables for one test and puts every one it
// touched back as it was when it goes out of scope.

#include <map>
#include <optional>
#include <string>

namespace tavro_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tavro_test
