#include <cstdio>

int main() {
  std::puts("Usage: tavro [COMMAND]");
  return 0;
}
