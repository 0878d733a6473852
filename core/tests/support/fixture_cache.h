#pragma once
// Fixture folders made once per build and shared by the test programs: ctest
// runs each test in a program of its own, so a fixture made "once per
// program" is made again for every test.

#include <filesystem>
#include <functional>
#include <string_view>

namespace tavro_test {

// The folder `make` filled, from the build's fixture cache: made on first
// use, then found by every later program. `recipe` must change whenever what
// `make` writes changes (the commands themselves serve well), so a changed
// fixture gets a folder of its own. The folder is shared: copy it before
// changing anything in it. Empty when `make` returns false.
std::filesystem::path cached_folder(std::string_view recipe,
                                    const std::function<bool(const std::filesystem::path&)>& make);

}  // namespace tavro_test
