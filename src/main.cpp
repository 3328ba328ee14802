/*
 * Returns the result of personality_dispatch() as the exit status.
 */
#include "entry/entry.h"

int main(int argc, char **argv) { return personality_dispatch(argc, argv); }
