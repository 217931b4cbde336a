// Entry point of Korvandelo Glants: brings the process up and serves HTTP.
#include "app/launcher.h"

int main() { return glants::launcher::main(); }
