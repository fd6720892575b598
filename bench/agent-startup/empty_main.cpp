// The anchor of the start-up benchmark: a C++ program that does nothing,
// linked with the same C++ runtime as the agent (the string keeps libstdc++
// linked).
#include <string>

int main(int argc, char** argv) {
  const std::string name = argc > 0 ? argv[0] : "";
  return name.empty() ? 1 : 0;
}
