// A library that ends the process that loads it: a CPU level that crashes at
// load, for the level checks.
#include <unistd.h>

__attribute__((constructor)) static void end_at_load() { _exit(3); }
