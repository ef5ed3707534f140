#include <cstdio>

int main() {
  std::printf("vantrel demo\n");
  return 0;
}
