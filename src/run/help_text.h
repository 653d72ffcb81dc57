// `quiltra --help` and `quiltra --version`: asked for by a single argument,
// answered on standard output with status 0. Any other command line keeps
// its meaning, so an output file named like an option still works when the
// input directory follows it.
#pragma once

// True when the command line is the program name and exactly one of the two
// requests.
bool isInformationRequest(int argc, char** argv);

// Prints the help or the version line for the request; returns the status.
int answerInformationRequest(const char* request);
