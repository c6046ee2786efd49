// mirvalde: the desktop application (start-up in start/app_start.hpp).
#include "start/app_start.hpp"

int main(int argc, char** argv) { return mvd::start::run_app(argc, argv); }
