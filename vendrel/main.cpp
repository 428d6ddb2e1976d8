/*
 * Passes the arguments on; app::main's result becomes the exit code.
 */
#include "vendrel/app/main.hpp"

int main(int argc, char** argv) {
  return vendrel::app::main(argc, argv);
}
