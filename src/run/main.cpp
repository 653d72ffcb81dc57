/*
 * Program entry: passes argc and argv to runQuiltra and exits with its status.
 */
#include "run/run_quiltra.h"

int main(int argc, char** argv) {
    return runQuiltra(argc, argv);
}
