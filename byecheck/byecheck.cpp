// Prints one word and ends; arguments are ignored.
#include <iostream>

int main() {
  std::cout << " chau " << std::endl;
  return 0;
}
