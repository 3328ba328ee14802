// Process entry: picks the personality by the program's name (or its first
// argument) and runs that personality's command line.
#pragma once

int personality_dispatch(int argc, char **argv);
int ap_personality_main(int argc, char **argv);
int station_personality_main(int argc, char **argv);
