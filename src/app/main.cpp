/*
 * Passes the arguments to main_entry, whose result becomes the exit status.
 */
#include "app/cli.hpp"

int main(int argc, char** argv) {
  return tarn::app::main_entry(argc, argv);
}
