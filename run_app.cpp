// Entry point of Korvandelo Glants: brings the process up and serves HTTP.
#include "app/launch/launcher.h"

int main() { return glants::launch::main(); }
