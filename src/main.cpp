// mirvalde: the desktop application. For now it starts and exits cleanly;
// the window and the command layer are attached as they are built.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
