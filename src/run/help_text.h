// `quiltra --help` (or -h) and `quiltra --version`: answered on standard
// output with status 0.
#pragma once

inline constexpr char kHelpRequest[] = "--help";
inline constexpr char kVersionRequest[] = "--version";

// Prints the help or the version line for the request; returns the status.
int answerInformationRequest(const char* request);
