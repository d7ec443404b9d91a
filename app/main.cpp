/*
 * Starts the program by passing the arguments to KadrelMain, whose result becomes the exit code.
 */
#include "Entry.h"

int main(int argc, char** argv) {
    return KadrelMain(argc, argv);
}
