// The whole run: arguments, settings, tiles, assembly, output, exit status.
#pragma once

int runQuiltra(int argc, char** argv);
