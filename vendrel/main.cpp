#include "vendrel/app/main.hpp"

int main(int argc, char** argv) {
  return vendrel::main::main(argc, argv);
}
